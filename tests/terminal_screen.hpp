#pragma once

// What a person at a terminal sees of a program: its run on a pseudo-terminal (script(1)), and the
// lines left on the screen.

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace primesearch::testing {

inline bool scriptInstalled() { return std::system("command -v script >/dev/null") == 0; }

// What the terminal received from `command`, run by the shell on a pseudo-terminal of `columns`
// columns with TERM=xterm; `status` gets its exit status.
inline std::string runOnATerminal(const std::string& command, int columns, int& status) {
  const std::string wrapped = "TERM=xterm script -qfec 'stty cols " + std::to_string(columns) +
                              "; " + command + "' /dev/null";
  std::FILE* terminal = popen(wrapped.c_str(), "r");
  std::string transcript;
  if (terminal == nullptr) {
    status = -1;
    return transcript;
  }
  char buffer[65536];
  std::size_t got = 0;
  while ((got = std::fread(buffer, 1, sizeof buffer, terminal)) > 0) {
    transcript.append(buffer, got);
  }
  status = pclose(terminal);
  return transcript;
}

// The lines a terminal shows after receiving `bytes`: a carriage return goes back to the start of
// the line, ESC [ K erases from the cursor to the end of the line, and anything else printable is
// written over what was there.
inline std::vector<std::string> screenLines(const std::string& bytes) {
  std::vector<std::string> lines(1);
  std::size_t column = 0;
  for (std::size_t at = 0; at < bytes.size(); ++at) {
    std::string& line = lines.back();
    const char letter = bytes[at];
    if (letter == '\r') {
      column = 0;
    } else if (letter == '\n') {
      lines.emplace_back();
      column = 0;
    } else if (bytes.compare(at, 3, "\x1b[K") == 0) {
      line.resize(std::min(line.size(), column));
      at += 2;
    } else {
      if (column < line.size()) {
        line[column] = letter;
      } else {
        line.push_back(letter);
      }
      ++column;
    }
  }
  return lines;
}

// The search output's lines left on the screen after `transcript` (those that start with a digit
// or '['), each ended by a line feed; any line that still shows a status line fails the test.
inline std::string searchOutputOnScreen(const std::string& transcript) {
  std::string output;
  for (const std::string& line : screenLines(transcript)) {
    EXPECT_EQ(std::string::npos, line.find(" candidate ")) << line.substr(0, 200);
    EXPECT_EQ(std::string::npos, line.find("ETA ")) << line.substr(0, 200);
    if (!line.empty() &&
        (std::isdigit(static_cast<unsigned char>(line[0])) != 0 || line[0] == '[')) {
      output += line + "\n";
    }
  }
  return output;
}

}  // namespace primesearch::testing
