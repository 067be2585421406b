// The window's command line: --host and --port fill the IPAddress and Port
// boxes at start. Nothing connects until Connect is clicked; a bad value is
// left out, and the window opens all the same.
#pragma once

#include <QStringList>
#include <optional>

class Tostrak_binary_client;

// Fills the boxes from `arguments` (the program's name first); returns one
// line for each value left out, for stderr.
QStringList applyCommandLine(const QStringList& arguments, Tostrak_binary_client& window);

// --help or --version among the arguments: printed on stdout, and the exit
// code (0); otherwise nothing. Looked at before the window system is.
std::optional<int> answerWithoutWindow(int argc, char* argv[]);
