// The box shown when the server gives up during start-up.
#pragma once

#include <string>

namespace ostrel {

inline constexpr const char* kStartErrorCaption = "Ostrel 시작 오류";

// The text for a start-up exit code; codes without their own text get
// "서버 시작에 실패했습니다.\n\n오류 코드: N".
std::string startErrorText(int code);

// Code 1 (the help text was printed) ends the process with 0 and no box; any other code shows
// the box (showErrorBox: a dialog on the desktop, a standard-error line headless) and ends
// the process with that code.
[[noreturn]] void showStartErrorAndExit(int code);

}  // namespace ostrel
