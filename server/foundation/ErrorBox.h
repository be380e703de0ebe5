// Errors that the user must see at start-up. Without a desktop, a box becomes one line on
// standard error ("[caption] text", paragraphs joined by a blank) and a level-1 log line.
#pragma once

#include <string>

namespace ostrel {

using ErrorBoxHandler = void (*)(const std::string& caption, const std::string& text);

void showErrorBox(const std::string& caption, const std::string& text);
// Replaces the way boxes are shown (a desktop shell installs its dialog); nullptr restores
// the default.
void setErrorBoxHandler(ErrorBoxHandler handler);
// The one-line form: "[caption] text" with line breaks folded into single blanks.
std::string errorBoxLine(const std::string& caption, const std::string& text);

}  // namespace ostrel
