#include "chat/launch/child_command.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "core/crypto/crypto.hpp"
#include "core/diag.hpp"
#include "core/text/text.hpp"
#include "records/work/runs.hpp"
#include "tovrin/layout.hpp"
#include "voice/session/live_calls.hpp"

namespace ombrel::chat {

namespace fs = std::filesystem;

namespace {

bool has_text(const std::optional<std::string>& value) { return value && !core::trim(*value).empty(); }

// An argument ends at its first NUL on the way to the child; a NUL kept in a
// stored text (from before such texts were refused) becomes U+FFFD so that
// the rest of the prompt still reaches the agent.
std::string argument_safe(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c == '\0') {
      out += "\xEF\xBF\xBD";
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace

std::vector<std::string> build_chat_argv(std::string_view agent_id, std::string_view message,
                                         const std::vector<fs::path>& image_paths,
                                         const std::optional<std::string>& resume_session_id,
                                         const std::vector<std::string>& skills,
                                         const std::optional<std::string>& provider_override,
                                         const std::optional<std::string>& model_override) {
  std::vector<std::string> argv;
  if (agent_id != records::kDefaultAgentId) {
    argv.emplace_back("--profile");
    argv.emplace_back(agent_id);
  }
  if (!skills.empty()) {
    std::string joined;
    for (std::size_t i = 0; i < skills.size(); ++i) {
      if (i > 0) joined.push_back(',');
      joined.append(skills[i]);
    }
    argv.emplace_back("--skills");
    argv.push_back(std::move(joined));
  }
  if (has_text(provider_override)) {
    argv.emplace_back("--provider");
    argv.push_back(*provider_override);
  }
  if (has_text(model_override)) {
    argv.emplace_back("--model");
    argv.push_back(*model_override);
  }
  argv.emplace_back("chat");
  argv.emplace_back("-q");
  argv.push_back(argument_safe(message));
  argv.emplace_back("-Q");
  if (resume_session_id) {
    argv.emplace_back("--resume");
    argv.push_back(*resume_session_id);
  }
  for (const auto& image : image_paths) {
    argv.emplace_back("--image");
    argv.push_back(core::utf8_lossy(image.native()));
  }
  argv.emplace_back("--source");
  argv.emplace_back("ombrel");
  return argv;
}

void reasoning_args(core::process::Command& command, bool quick_conversations) {
  if (!quick_conversations) return;
  command.arg("--reasoning").arg("minimal");
}

std::optional<std::string> voice_work_reasoning_arg(const std::optional<VoiceLaunchSettings>& route) {
  if (!route) return std::nullopt;
  if (!route->reasoning_level) return std::string("low");
  if (*route->reasoning_level == "profile") return std::nullopt;
  return route->reasoning_level;
}

void set_env_text(core::process::Command& command, std::string name, std::string value) {
  command.env(std::move(name), std::move(value));
}

void apply_child_env(core::process::Command& command, const fs::path& home, const fs::path& agent_root) {
  command.env("TOVRIN_HOME", core::utf8_lossy(home.native()));
  command.env("TOVRIN_ROOT", core::utf8_lossy(agent_root.native()));
  command.env("TOVRIN_KANBAN_HOME", core::utf8_lossy(agent_root.native()));
  command.env_remove("TOVRIN_KANBAN_DB");
  command.env_remove("TOVRIN_KANBAN_WORKSPACES_ROOT");
  command.env_remove("BASH_ENV");
}

void add_approval_fd_action(core::process::Command& command, int fd) {
  command.fds.push_back({fd, kApprovalChildFd});
}

std::optional<core::Error> native_binding_error(const std::optional<core::Error>& error) {
  if (!error) return std::nullopt;
  return core::Error{"Unable to prepare native session binding: " + error->message};
}

core::Result<fs::path> prepare_session_id_file(const fs::path& profile_home) {
  const fs::path dir = tovrin::ProfileHome(profile_home.string()).session_bindings_dir();
  if (auto made = core::ensure_private_dir(dir); !made) return std::unexpected(*native_binding_error(made.error()));
  fs::path file = dir / (core::uuid_v4() + ".session-id");
  ::unlink(file.c_str());
  return file;
}

std::expected<std::optional<VoiceChannelGrant>, std::string> apply_voice_fd(core::process::Command& command,
                                                                            std::string_view run_id,
                                                                            std::string_view actor,
                                                                            std::string_view session_id,
                                                                            const VoiceToolServerStart& start_server,
                                                                            voice::VoiceCallRegistry& calls,
                                                                            bool live_voice_feature) {
  command.env_remove("OMBREL_VOICE_FD");
  auto call = voice::find_live_voice_call(calls, run_id, actor, session_id, live_voice_feature);
  if (!call || !start_server) return std::nullopt;
  int fds[2] = {-1, -1};
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
    return std::unexpected(std::string(kVoiceChannelUnavailable));
  }
  core::UniqueFd server(fds[0]);
  core::UniqueFd child(fds[1]);
  const int flags = ::fcntl(server.get(), F_GETFL);
  if (flags < 0 || ::fcntl(server.get(), F_SETFL, flags | O_NONBLOCK) != 0) {
    return std::unexpected(std::string(kVoiceChannelUnavailable));
  }
  command.fds.push_back({child.get(), kVoiceChildFd});
  command.env("OMBREL_VOICE_FD", std::to_string(kVoiceChildFd));
  if (!start_server(std::move(server), std::move(call))) {
    std::erase_if(command.fds, [](const auto& p) { return p.target == kVoiceChildFd; });
    command.env_remove("OMBREL_VOICE_FD");
    return std::unexpected(std::string(kVoiceChannelUnavailable));
  }
  return VoiceChannelGrant{std::move(child)};
}

bool approval_channel_wanted(const ChatChildInputs& inputs) {
  return inputs.approval_supported && inputs.turn.actor && inputs.turn.run_id && inputs.turn.session_id;
}

core::Result<ChatChild> assemble_chat_command(const ChatChildInputs& inputs,
                                              const VoiceToolServerStart& start_voice_server,
                                              voice::VoiceCallRegistry& calls, const core::DiagOutput& diag,
                                              approvals::SocketPairFn make_pair) {
  // 1-3: the argument list, then the edits for a bridge and a voice chat.
  auto argv = build_chat_argv(inputs.turn.agent_id, inputs.message, inputs.image_paths, inputs.resume_session_id,
                              inputs.skills, inputs.provider_override, inputs.model_override);
  if (inputs.bridge && argv.size() >= 2 && argv[0] == "--profile" && argv[1] == inputs.turn.agent_id) {
    argv.erase(argv.begin(), argv.begin() + 2);
  }
  if (inputs.voice_coordinator && argv.back() == "ombrel") argv.back() = "ombrel-voice";

  // 4-6: the command and its reasoning flags (never two "--reasoning").
  ChatChild child;
  auto& cmd = child.command;
  cmd.program = inputs.executable;
  cmd.args = std::move(argv);
  reasoning_args(cmd, inputs.quick_conversations);
  if (!inputs.quick_conversations) {
    if (auto level = voice_work_reasoning_arg(inputs.voice_work)) cmd.arg("--reasoning").arg(*level);
  }

  // 7-11: the environment.
  cmd.env("HOME", core::utf8_lossy(inputs.user_home.native()));
  apply_child_env(cmd, inputs.bridge ? inputs.bridge->home : inputs.profile_home, inputs.agent_root);
  auto voice = apply_voice_fd(cmd, inputs.turn.run_id.value_or(""), inputs.turn.actor.value_or(""),
                              inputs.turn.session_id.value_or(""), start_voice_server, calls,
                              inputs.live_voice_feature);
  if (!voice) return std::unexpected(core::Error{voice.error(), core::ErrorCode::unavailable});
  child.voice = std::move(*voice);
  const std::string profile = records::normalize_profile_name(inputs.turn.agent_id);
  set_env_text(cmd, "TOVRIN_PROFILE", profile);
  set_env_text(cmd, "TOVRIN_SESSION_ID_FILE", core::utf8_lossy(inputs.session_id_file.native()));

  // 12-13: where it runs and how. Its own process group, so every stop
  // reaches what it started; standard input is the null device.
  cmd.cwd = inputs.profile_home.string();
  cmd.stdin_mode = core::process::StdinMode::kNull;
  cmd.stdout_mode = core::process::OutputMode::kPipe;
  cmd.stderr_mode = core::process::OutputMode::kPipe;
  cmd.own_process_group = true;

  // 14: the reasoning event stream.
  if (inputs.bridge && inputs.turn.run_id) {
    set_env_text(cmd, "OMBREL_REASONING_EVENT_FILE", core::utf8_lossy(inputs.bridge->event_file.native()));
    set_env_text(cmd, "OMBREL_REASONING_RUN_ID", *inputs.turn.run_id);
  }

  // 15: the approval channel.
  if (approval_channel_wanted(inputs)) attach_approval_channel(child, inputs, diag, make_pair);
  return child;
}

bool attach_approval_channel(ChatChild& child, const ChatChildInputs& inputs, const core::DiagOutput& diag,
                             approvals::SocketPairFn make_pair) {
  if (!approval_channel_wanted(inputs)) return false;
  auto pair = approvals::create_approval_socket_pair(make_pair);
  if (!pair) {
    diag.line("[approval-ipc] socketpair unavailable: " + pair.error().message);
    return false;
  }
  auto& cmd = child.command;
  set_env_text(cmd, "TOVRIN_APPROVAL_IPC_FD", std::to_string(kApprovalChildFd));
  set_env_text(cmd, "TOVRIN_APPROVAL_IPC_PROFILE", records::normalize_profile_name(inputs.turn.agent_id));
  set_env_text(cmd, "TOVRIN_APPROVAL_IPC_SESSION", *inputs.turn.session_id);
  set_env_text(cmd, "TOVRIN_APPROVAL_IPC_RUN", *inputs.turn.run_id);
  add_approval_fd_action(cmd, pair->second.get());
  child.approval = ApprovalChildChannel{std::move(pair->first), std::move(pair->second)};
  return true;
}

}  // namespace ombrel::chat
