#include "terminals/events.hpp"

#include <variant>


namespace ombrel::terminals {

namespace {

core::DateTime wall_time(const core::Clock& clock) {
  return core::DateTime::from_time_point(std::chrono::time_point_cast<std::chrono::nanoseconds>(clock.wall_now()));
}

http::SseEvent sse_of(const TerminalOutputEvent& event, TerminalEventForm form) {
  http::SseEvent sse;
  sse.event(event.event);
  sse.data(form == TerminalEventForm::kSession ? terminal_event_session_json(event) : terminal_event_tab_json(event));
  return sse;
}

struct StreamState {
  core::BroadcastReceiver<TerminalOutputEvent> receiver;
  std::string id;
  TerminalEventForm form;
  const core::Clock* clock;
};

}  // namespace

http::EventStream terminal_event_stream(TerminalOutput& output, std::string id, TerminalEventForm form,
                                        const core::Clock& clock) {
  auto state = std::make_shared<StreamState>(StreamState{output.subscribe(), std::move(id), form, &clock});
  http::EventStream events = [state]() -> boost::asio::awaitable<std::optional<http::SseEvent>> {
    auto item = co_await state->receiver.receive();
    if (auto* event = std::get_if<TerminalOutputEvent>(&item)) co_return sse_of(*event, state->form);
    if (std::holds_alternative<core::Lagged>(item)) {
      co_return sse_of(terminal_reset_event(state->id, wall_time(*state->clock)), state->form);
    }
    co_return std::nullopt;
  };
  return events;
}

http::Reply terminal_events_reply(TerminalOutput& output, std::string id, TerminalEventForm form,
                                  const core::Clock& clock) {
  return http::sse_reply(terminal_event_stream(output, std::move(id), form, clock));
}

}  // namespace ombrel::terminals
