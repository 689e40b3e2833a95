// The stop signals of the program: Ctrl-C (SIGINT), SIGTERM (a service
// manager, kill) and SIGHUP (the terminal or the ssh connection gone). During
// a convert their handler requests a stop of the run (engine/stop.h), which
// the run acts on where it can stop cleanly.
#pragma once

namespace qel::cli {

// First thing in main: the stop signals are held (blocked) until the program
// has chosen what they do, so that one sent in the first moments neither
// kills it nor is lost.
void HoldStopSignals();
// convert: the signals request a stop, and SIGPIPE is ignored (a closed
// standard output does not end a copy). Signals held since the start are
// taken now.
void CatchStopSignals();
// Any other command: the signals do what they do by default (end the
// program), from now on.
void ReleaseStopSignals();

}  // namespace qel::cli
