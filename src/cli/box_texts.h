// The texts of the dialog's own message boxes, which convert shows as the
// dialog does.
#pragma once

namespace qel::cli {

inline constexpr char kCouldNotOpenConnection[] = "Could Not Open Connection: ";
inline constexpr char kConversionFailed[] = "Conversion Failed: ";
inline constexpr char kCompletedConversion[] = "Completed Conversion = ";

}  // namespace qel::cli
