/*
 * Moves the message into the exception, which owns the text what() returns.
 */
#include "platform/exception.h"

#include <utility>

Exception::Exception(std::string message, int help_context)
    : message_(std::move(message)), help_context_(help_context) {}
