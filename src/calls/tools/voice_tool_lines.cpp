#include "calls/tools/voice_tool_lines.hpp"

#include <algorithm>

#include "voice/wire/voice_tool_protocol.hpp"

namespace ombrel::calls {

bool VoiceToolLineReader::take(std::string& line) {
  const char* first = buffer_.data() + begin_;
  const char* stop = buffer_.data() + end_;
  const char* newline = std::find(first, stop, '\n');
  const std::size_t n = static_cast<std::size_t>((newline == stop ? stop : newline + 1) - first);
  if (line.size() + n > voice::kVoiceToolRequestLineMax) return false;
  line.append(first, n);
  begin_ += n;
  return true;
}

}  // namespace ombrel::calls
