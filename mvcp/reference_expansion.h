#pragma once

// The references of a request's condition ("$1>5", "$0.1=\"abc\"") replaced
// by literals from its variables, before the expression evaluator sees the
// text: "$n" is variable n, "$n.m" member m of group n. Booleans become 1 or
// 0, timeticks a count of hundredths, date-times a date-time number; texts
// and addresses are double-quoted (or refused without quote_strings). The
// inserted text is never scanned again.

#include <string>

class QxMVCPVarList;

// Raises -1016 for an index outside the list or a group, -1017 for a text
// value without quote_strings, and conversion errors (code 0) for a value
// that is not what its type says.
std::string ExpandVariableReferences(const QxMVCPVarList& variables, const std::string& text,
                                     bool quote_strings, const std::string& marker);
