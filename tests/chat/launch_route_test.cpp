// The launch's route and runtime checks: the label, the runtime rule, the
// reasoning and context taken from the launch context, and the whole order
// of checks against a stored session, a registered context and the
// stand-in's profile files, with the catalogue check recorded.

#include "chat/launch/launch_route.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "chat/route_errors.hpp"
#include "chat/launch/reasoning_bridge.hpp"
#include "support/async.hpp"
#include "support/fake_tovrin.hpp"
#include "support/layout.hpp"
#include "support/scoped_env.hpp"
#include "tovrin/files/model_catalog.hpp"

namespace chat = ombrel::chat;
namespace tovrin = ombrel::tovrin;
namespace store = ombrel::store;
using ombrel::records::Session;
using ombrel::test::ScopedEnv;
using ombrel::test::fake_tovrin::FakeTovrin;
using Json = nlohmann::json;

namespace {

constexpr std::string_view kLiveSession = "20260101_120000_live01";
constexpr std::string_view kOtherLiveSession = "20260101_120000_live02";

chat::LaunchContext context(std::optional<std::string> provider, std::optional<std::string> model,
                            std::optional<std::string> reasoning, std::optional<std::string> note) {
  chat::LaunchContext c;
  c.provider = std::move(provider);
  c.model = std::move(model);
  c.reasoning_level = std::move(reasoning);
  c.location_note = std::move(note);
  return c;
}

TEST(AgentDisplayLabel, FirstCharacterUpperCasedInFull) {
  struct Case {
    std::optional<std::string> name;
    std::string id;
    std::string expected;
  } cases[] = {
      {std::nullopt, "kivo", "Kivo"},
      {" ", "", "Agent"},
      {std::nullopt, "  ", "Agent"},
      {"  research bot ", "kivo", "Research bot"},
      {"", " work_2 ", "Work_2"},
      {"ßeta", "x", "SSeta"},     // one character, two upper-case letters
      {"élan", "x", "Élan"},       // beyond ASCII
      {"ŉapa", "x", "ʼNapa"},     // a mapping into two characters, one of them not a letter
      {"already Up", "x", "Already Up"},
      {"9lives", "x", "9lives"},
  };
  for (const Case& c : cases) EXPECT_EQ(chat::agent_display_label(c.name, c.id), c.expected) << c.id;
}

TEST(ClassifyRuntimeRoute, CodexAppServerRuntimes) {
  struct Case {
    std::string api_mode, openai_runtime, config_provider, route_provider;
    bool refused;
  } cases[] = {
      {"CODEX_APP_SERVER", "", "custom:local", "custom", true},
      {" codex_app_server ", "", "", "anything", true},             // no configured provider matches any
      {"codex_app_server", "", "openai", "anthropic", false},       // another provider than the runtime's
      {"codex_app_server", "", "OpenAI", " openai ", true},
      {"codex_app_server", "", "custom:x", "custom:y", false},
      {"", "codex_app_server", "", "", true},
      {"", "Codex_App_Server", "", "openai-codex", true},
      {"", "codex_app_server", "", "auto", true},
      {"", "codex_app_server", "openai", "", true},                  // the config provider stands in
      {"", "codex_app_server", "", "anthropic", false},
      {"", "codex_app_server", "anthropic", "", false},
      {"chat_completions", "responses", "", "", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(chat::classify_runtime_route(c.api_mode, c.openai_runtime, c.config_provider, c.route_provider),
              c.refused)
        << c.api_mode << "|" << c.openai_runtime << "|" << c.config_provider << "|" << c.route_provider;
  }
}

TEST(RuntimeRouteConfig, StringsOfTheModelMappingOnly) {
  auto config = chat::parse_runtime_route_config(
      "model:\n  api_mode: codex_app_server\n  openai_runtime: 5\n  provider: 'custom:x'\n");
  EXPECT_EQ(config.api_mode, "codex_app_server");
  EXPECT_EQ(config.openai_runtime, "");  // a number is not a string
  EXPECT_EQ(config.provider, "custom:x");
  for (const std::string_view text : {"", "model: gpt\n", "- a\n- b\n", "model: [unclosed\n", "other:\n  x: 1\n"}) {
    auto empty = chat::parse_runtime_route_config(text);
    EXPECT_EQ(empty.api_mode + empty.openai_runtime + empty.provider, "") << text;
  }
}

TEST(LaunchContextValues, ReasoningEffortAndContextText) {
  EXPECT_EQ(chat::launch_reasoning_effort(std::nullopt), std::nullopt);
  EXPECT_EQ(chat::launch_reasoning_effort(chat::LaunchContext{}), "low");
  EXPECT_EQ(chat::launch_reasoning_effort(context({}, {}, "profile", {})), std::nullopt);
  EXPECT_EQ(chat::launch_reasoning_effort(context({}, {}, "high", {})), "high");

  ScopedEnv env;
  env.set("TZ", "<+01>-1");
  const std::time_t at = 1797096600;  // 2026-12-12T17:30:00Z
  EXPECT_EQ(chat::format_local_date_text(at), "Saturday, December 12, 2026, 6:30 PM (UTC+01:00)");
  EXPECT_EQ(chat::launch_context_text(std::nullopt, at), std::nullopt);
  EXPECT_EQ(chat::launch_context_text(context({}, {}, {}, "At home."), at),
            "Current date and time: Saturday, December 12, 2026, 6:30 PM (UTC+01:00). At home.");
  EXPECT_EQ(chat::launch_context_text(chat::LaunchContext{}, at),
            "Current date and time: Saturday, December 12, 2026, 6:30 PM (UTC+01:00). ");
  env.set("TZ", "<-0330>3:30");
  EXPECT_EQ(chat::format_local_date_text(1797051600),  // 2026-12-12T05:00:00Z
            "Saturday, December 12, 2026, 1:30 AM (UTC-03:30)");
  env.set("TZ", "UTC");
  EXPECT_EQ(chat::format_local_date_text(1797076800), "Saturday, December 12, 2026, 12:00 PM (UTC+00:00)");
  EXPECT_EQ(chat::format_local_date_text(1797033600), "Saturday, December 12, 2026, 12:00 AM (UTC+00:00)");
}

TEST(SessionOverrides, BotChatFlagAndVoiceCoordinator) {
  Session s;
  s.source = "bot-chat";
  s.name = "Bot Chat";
  s.provider_override = "p";
  EXPECT_TRUE(chat::session_route_overrides(s, std::nullopt).bot_chat_first_send);
  EXPECT_FALSE(chat::session_route_overrides(s, std::string("n1")).bot_chat_first_send);
  EXPECT_EQ(chat::session_route_overrides(s, std::nullopt).provider_override, "p");
  s.name = "Bot chat";
  EXPECT_FALSE(chat::session_route_overrides(s, std::nullopt).bot_chat_first_send);
  EXPECT_EQ(chat::merge_route_overrides(std::nullopt), chat::SessionRouteOverrides{});

  s.source = "voice-coordinator:abc";
  EXPECT_TRUE(chat::as_voice_coordinator_session(s));
  s.source = "voice-coordinator";
  EXPECT_FALSE(chat::as_voice_coordinator_session(s));
  EXPECT_EQ(chat::drop_if_equal(std::string("a"), true, std::string("a")), std::nullopt);
  EXPECT_EQ(chat::drop_if_equal(std::string("a"), false, std::string("a")), "a");
  EXPECT_EQ(chat::drop_if_equal(std::string("a"), true, std::string("a ")), "a");
  EXPECT_EQ(chat::drop_if_equal(std::string("a"), true, std::nullopt), "a");
}

// A platform with one profile "work": two live native sessions with billing
// rows, and a config naming a default route.
struct RoutePlatform {
  RoutePlatform(const std::string& config_text = "model:\n  provider: cfg-provider\n  default: cfg-model\n")
      : fake(Json{{"profiles",
                   {{"work",
                     {{"config_text", config_text},
                      {"state_db",
                       {{"preset", "full"},
                        {"sessions", Json::array({{{"id", kLiveSession},
                                                   {"billing_provider", "native-provider"},
                                                   {"model", "native-model"}},
                                                  {{"id", kOtherLiveSession}}})}}}}}}}}) {
    env.set("HOME", fake.home().home.string()).unset("TOVRIN_HOME");
    profile_home = (fake.home().tovrin_home / "profiles" / "work").string();
    layout = ombrel::test::shared_layout_from_environment();
  }
  FakeTovrin fake;
  ScopedEnv env;
  std::string profile_home;
  std::shared_ptr<const tovrin::Layout> layout;
};

TEST(LaunchRouteResolution, StaleResumeAndPerFieldRoute) {
  RoutePlatform p;
  EXPECT_EQ(chat::resolve_stale_resume_session("work", p.profile_home, std::string(" ") + std::string(kLiveSession),
                                               ombrel::core::process_diag_output()),
            std::string(kLiveSession));
  EXPECT_EQ(chat::resolve_stale_resume_session("work", p.profile_home, std::string("20260101_120000_gone99"),
                                               ombrel::core::process_diag_output()),
            std::nullopt);
  EXPECT_EQ(chat::resolve_stale_resume_session("work", p.profile_home, std::string("  "),
                                               ombrel::core::process_diag_output()),
            std::nullopt);

  const std::optional<std::string> live{std::string(kLiveSession)};
  EXPECT_EQ(chat::resolve_launch_route(*p.layout, std::nullopt, std::nullopt, "work", live, ombrel::core::process_diag_output()),
            (tovrin::ModelRoute{"native-provider", "native-model"}));
  EXPECT_EQ(chat::resolve_launch_route(*p.layout, std::nullopt, std::nullopt, "work", std::nullopt, ombrel::core::process_diag_output()),
            (tovrin::ModelRoute{"cfg-provider", "cfg-model"}));
  // A requested field wins over the native session's, which wins over the
  // configuration's; a blank request counts as none.
  EXPECT_EQ(chat::resolve_launch_route(*p.layout, std::string(" asked "), std::string("  "), "work", live, ombrel::core::process_diag_output()),
            (tovrin::ModelRoute{"asked", "native-model"}));
  EXPECT_EQ(chat::resolve_launch_route(*p.layout, std::nullopt, std::string("m"), "work", std::nullopt, ombrel::core::process_diag_output()),
            (tovrin::ModelRoute{"cfg-provider", "m"}));
}

struct CheckCall {
  std::string agent, provider, model;
};

struct RouteRun {
  std::vector<CheckCall> calls;
  std::optional<ombrel::core::Error> refuse;

  std::expected<chat::LaunchRoutePlan, ombrel::core::Error> run(chat::LaunchRouteRequest request) {
    auto check = [this](std::string agent, std::string provider,
                        std::string model) -> boost::asio::awaitable<std::expected<void, ombrel::core::Error>> {
      calls.push_back({agent, provider, model});
      if (refuse) co_return std::unexpected(*refuse);
      co_return std::expected<void, ombrel::core::Error>{};
    };
    return ombrel::test::run_sync(chat::check_launch_route(std::move(request), check));
  }
};

store::StoreHandle store_with(std::vector<Session> sessions) {
  store::AppStore app = store::default_app_store();
  for (Session& s : sessions) app.sessions[s.id] = std::move(s);
  return store::make_store_handle(std::move(app));
}

Session stored_session(std::string id) {
  Session s;
  s.id = std::move(id);
  s.name = "Chat";
  s.agent_id = "work";
  return s;
}

chat::LaunchRouteRequest request_for(const RoutePlatform& p, store::StoreHandle store) {
  chat::LaunchRouteRequest r;
  r.layout = p.layout;
  r.agent_id = "work";
  r.profile_home = p.profile_home;
  r.session_id = "chat-1";
  r.store = std::move(store);
  r.clock = &ombrel::core::real_clock();
  r.pool = &ombrel::core::default_blocking_pool();
  r.diag = &ombrel::core::process_diag_output();
  return r;
}

TEST(CheckLaunchRoute, ContextWithoutModelFallsBackToSessionOverridesAndChecksThem) {
  RoutePlatform p;
  Session s = stored_session("chat-1");
  s.provider_override = "ov-provider";
  auto request = request_for(p, store_with({s}));
  request.run_id = "run-partial";
  request.context = context("ctx-provider", {}, {}, {});
  RouteRun run;
  auto plan = run.run(request);
  ASSERT_TRUE(plan) << plan.error().message;
  ASSERT_EQ(run.calls.size(), 1u);
  EXPECT_EQ(run.calls[0].agent, "work");
  EXPECT_EQ(run.calls[0].provider, "ov-provider");
  EXPECT_EQ(run.calls[0].model, "cfg-model");  // the route as the launch would resolve it
  EXPECT_EQ(plan->requested_provider, "ov-provider");
  EXPECT_EQ(plan->requested_model, std::nullopt);
  EXPECT_EQ(plan->route, (tovrin::ModelRoute{"ov-provider", "cfg-model"}));
  EXPECT_EQ(plan->reasoning_effort, "low");
  ASSERT_TRUE(plan->context_text);
  EXPECT_TRUE(plan->context_text->starts_with("Current date and time: ")) << *plan->context_text;

  run.refuse = ombrel::core::Error{"refused by the catalogue", ombrel::core::ErrorCode::invalid_input};
  auto refused = run.run(request);
  ASSERT_FALSE(refused);
  EXPECT_EQ(chat::kChatErrors.status(refused.error().code), 400);
  EXPECT_EQ(refused.error().message, "refused by the catalogue");
}

TEST(CheckLaunchRoute, RequestedModelAgainstTheAgentsCatalogue) {
  RoutePlatform p;
  Session s = stored_session("chat-1");
  s.provider_override = "fake";
  s.model_override = "fake-model";
  auto request = request_for(p, store_with({s}));
  auto plan = ombrel::test::run_sync(chat::check_launch_route(request, chat::catalog_model_selection_check(ombrel::core::default_blocking_pool(), ombrel::core::process_diag_output(), p.layout, tovrin::kModelCatalogTimeout)));
  ASSERT_TRUE(plan) << plan.error().message;
  EXPECT_EQ(plan->route, (tovrin::ModelRoute{"fake", "fake-model"}));

  s.model_override = "retired-model";
  auto refused = ombrel::test::run_sync(
      chat::check_launch_route(request_for(p, store_with({s})), chat::catalog_model_selection_check(ombrel::core::default_blocking_pool(), ombrel::core::process_diag_output(), p.layout, tovrin::kModelCatalogTimeout)));
  ASSERT_FALSE(refused);
  EXPECT_EQ(chat::kChatErrors.status(refused.error().code), 400);
  EXPECT_EQ(refused.error().message,
            "fake/retired-model is not in the selectable catalog. Refresh the model list and choose an available "
            "model; the current selection was not saved.");
}

TEST(CheckLaunchRoute, ContextRouteSkipsTheCatalogue) {
  RoutePlatform p;
  Session s = stored_session("chat-1");
  s.provider_override = "ov-provider";
  s.model_override = "ov-model";
  auto request = request_for(p, store_with({s}));
  request.run_id = "run-ctx-route";
  request.context = context("ctx-p", "ctx-m", "profile", {});
  RouteRun run;
  run.refuse = ombrel::core::Error{"would refuse", ombrel::core::ErrorCode::invalid_input};
  auto plan = run.run(request);
  ASSERT_TRUE(plan) << plan.error().message;
  EXPECT_TRUE(run.calls.empty());
  EXPECT_EQ(plan->route, (tovrin::ModelRoute{"ctx-p", "ctx-m"}));
  EXPECT_EQ(plan->reasoning_effort, std::nullopt);

  // Without any context or override nothing is checked and the native
  // session's route is used.
  auto bare = request_for(p, store_with({stored_session("chat-1")}));
  bare.resume_session_id = std::string(kLiveSession);
  auto native = run.run(bare);
  ASSERT_TRUE(native);
  EXPECT_TRUE(run.calls.empty());
  EXPECT_EQ(native->resume_session_id, std::string(kLiveSession));
  EXPECT_EQ(native->route, (tovrin::ModelRoute{"native-provider", "native-model"}));
  EXPECT_EQ(native->reasoning_effort, std::nullopt);
  EXPECT_EQ(native->context_text, std::nullopt);
}

TEST(CheckLaunchRoute, BotChatFirstSendNeedsALiveResume) {
  RoutePlatform p;
  Session s = stored_session("chat-1");
  s.source = "bot-chat";
  s.name = "Bot Chat";
  RouteRun run;
  auto first = request_for(p, store_with({s}));
  first.resume_session_id = "20260101_120000_gone99";  // stale: dropped, so this is a first send
  auto refused = run.run(first);
  ASSERT_FALSE(refused);
  EXPECT_EQ(chat::kChatErrors.status(refused.error().code), 503);
  EXPECT_EQ(refused.error().message,
            "Bot Chat first send is unavailable: Tovrin must advertise tovrin.bot-chat.hidden-registry.v1 before "
            "Ombrel can create the hidden canonical session");
  first.resume_session_id = std::string(kLiveSession);
  EXPECT_TRUE(run.run(first));
  // A session that is not stored is no Bot Chat.
  auto missing = request_for(p, store_with({}));
  EXPECT_TRUE(run.run(missing));
}

TEST(CheckLaunchRoute, VoiceCoordinatorDoesNotResumeItsOwnSession) {
  RoutePlatform p;
  Session s = stored_session("chat-1");
  s.source = "voice-coordinator:call-1";
  s.tovrin_session_id = std::string(kLiveSession);
  auto request = request_for(p, store_with({s}));
  request.run_id = "run-voice";
  request.context = chat::LaunchContext{};
  request.resume_session_id = std::string(kLiveSession);
  RouteRun run;
  auto own = run.run(request);
  ASSERT_TRUE(own);
  EXPECT_TRUE(own->voice_coordinator);
  EXPECT_EQ(own->resume_session_id, std::nullopt);

  request.resume_session_id = std::string(kOtherLiveSession);
  auto other = run.run(request);
  ASSERT_TRUE(other);
  EXPECT_EQ(other->resume_session_id, std::string(kOtherLiveSession));

  // Without a launch context the rule does not apply.
  request.run_id.reset();
  request.context.reset();
  request.resume_session_id = std::string(kLiveSession);
  auto plain = run.run(request);
  ASSERT_TRUE(plain);
  EXPECT_FALSE(plain->voice_coordinator);
  EXPECT_EQ(plain->resume_session_id, std::string(kLiveSession));
}

TEST(CheckLaunchRoute, QuickConversationsOnACodexAppServerRuntime) {
  RoutePlatform p("model:\n  provider: openai-codex\n  openai_runtime: codex_app_server\n");
  auto request = request_for(p, store_with({}));
  RouteRun run;
  EXPECT_TRUE(run.run(request));  // only Quick Conversations is refused
  request.quick_conversations = true;
  auto refused = run.run(request);
  ASSERT_FALSE(refused);
  EXPECT_EQ(chat::kChatErrors.status(refused.error().code), 400);
  EXPECT_EQ(refused.error().message,
            "Quick Conversations is unavailable for the configured Codex app-server runtime. Turn off Quick "
            "Conversations to send in normal mode.");

  RoutePlatform plain;
  auto fine = request_for(plain, store_with({}));
  fine.quick_conversations = true;
  EXPECT_TRUE(run.run(fine));
}

}  // namespace
