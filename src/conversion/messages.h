// The texts of the boxes that a run of the conversion ends with, shared by
// every front end (the dialog and the command-line program), so that both
// tell the same outcome in the same words.
#pragma once

namespace qel {

// Followed directly by the error's description.
inline constexpr char kCouldNotOpenConnection[] = "Could Not Open Connection: ";
// Followed directly by the description of the error that ended the conversion.
inline constexpr char kConversionFailed[] = "Conversion Failed: ";
// Followed by the conversion result: 1, 0 or -1.
inline constexpr char kCompletedConversion[] = "Completed Conversion = ";

// The result shown when the conversion ended with an error instead of
// returning one.
inline constexpr int kResultOfFailedConversion = -1;

}  // namespace qel
