// The default error report: an error that leaves a handler on the window
// thread ends in a modal message box, and the program goes on.
#pragma once

#include <QString>
#include <functional>

namespace ostrak {

// Runs `handler`; an exception that leaves it is reported, never rethrown.
void runGuarded(const std::function<void()>& handler);

// Shows `message` to the operator (or hands it to the sink set below).
void reportError(const QString& message);

// Tests observe the reports here instead of a message box; an empty
// function restores the message box.
void setErrorSink(std::function<void(const QString&)> sink);

}  // namespace ostrak
