// The stop signals of the program: Ctrl-C (SIGINT), SIGTERM (a service
// manager, kill), SIGHUP (the terminal or the ssh connection gone) and
// SIGQUIT (Ctrl-\). During
// a convert their handler requests a stop of the run (engine/stop.h), which
// the run acts on where it can stop cleanly.
#pragma once

namespace qel::cli {

// Before main (the program's first code, ahead of every library's
// initializer): the stop signals are held (blocked) until the program has
// chosen what they do, so that one sent in the first moments neither kills
// it nor is lost. Held signals are inherited across exec, so a spawner that
// blocks them around the spawn closes the last gap, the loading of the
// program itself.
void HoldStopSignals();
// Also before main: no core dump of this process (its memory holds the
// connection string), whatever the signal or fault that ends it.
void KeepMemoryOutOfCoreDumps();
// convert: the signals request a stop, and SIGPIPE is ignored (a closed
// standard output does not end a copy). Signals held since the start are
// taken now.
void CatchStopSignals();
// Any other command: the signals do what they do by default (end the
// program), from now on.
void ReleaseStopSignals();

}  // namespace qel::cli
