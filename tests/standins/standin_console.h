// The stand-ins' debug console lines, as the host backend of the hardware access receives them
// (port 0x402), one string per line.
#pragma once

#include <string>
#include <vector>

// Starts capturing (and forgets what was captured before).
void CaptureConsole();
const std::vector<std::string> &ConsoleLines();
// The lines of kind 'X' (something a stand-in did not expect), without the kind.
std::vector<std::string> UnexpectedLines();
