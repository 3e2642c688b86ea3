#pragma once

// What session lists show of native sessions: one-line previews, whether a
// stored copy of a native session has anything to show, the one time that
// stands for a transcript, and the session's model fields.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/time/clock.hpp"
#include "records/work/chat.hpp"
#include "core/service_context.hpp"
#include "tovrin/native/native_messages.hpp"

namespace ombrel::tovrin {

inline constexpr std::size_t kPreviewChars = 180;

std::optional<std::string> build_native_session_preview(const records::Message& message);

// Transcript reads that meet an oversized file say so on `diag`.
bool native_session_has_content(const records::Session& session, const core::DiagOutput& diag,
                                const std::vector<records::Message>* stored_messages = nullptr);

// last_updated, updated_at, the latest message time, session_start,
// created_at, the file's modification time, then the clock's now.
core::DateTime native_session_timestamps(const NativeDoc& transcript, std::string_view path,
                                         const core::Clock& clock);
// The same without the last fallback: none when neither the transcript nor
// the file gives a time.
std::optional<core::DateTime> native_session_recorded_time(const NativeDoc& transcript, std::string_view path);

void refresh_session_models(records::Session& session, const std::vector<records::Message>& messages);

}  // namespace ombrel::tovrin
