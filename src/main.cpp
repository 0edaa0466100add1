// The entry: the update-helper role, or the application on the Linux desktop.
#include <malloc.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "account/account_startup.h"
#include "account/commands.h"
#include "ai/commands.h"
#include "ai/quick_ai_commands.h"
#include "ai/quick_ai_save_dialog.h"
#include "app/commands.h"
#include "capture/commands.h"
#include "community/commands.h"
#include "conversion/commands.h"
#include "core/builtin_settings.h"
#include "core/log.h"
#include "core/log_level.h"
#include "core/task_runtime.h"
#include "core/version.h"
#include "health/commands.h"
#include "meeting/commands.h"
#include "navigation/startup.h"
#include "ocr/commands.h"
#include "platform/credential_protection.h"
#include "platform/linux/desktop_services.h"
#include "platform/linux/gtk/desktop_host.h"
#include "platform/linux/gtk/embedded_assets.h"
#include "platform/linux/gtk/program_icons.h"
#include "platform/linux/single_instance.h"
#include "platform/linux/tesseract/tesseract_ocr.h"
#include "platform/linux/pulse/pulse_audio_input.h"
#include "platform/linux/x11/desktop_watch.h"
#include "platform/linux/x11/screen_capture_x11.h"
#include "platform/linux/x11/drag_to_convert_x11.h"
#include "platform/linux/x11/x11_input.h"
#include "platform/linux/program_starter.h"
#include "platform/linux/x11/program_windows_x11.h"
#include "platform/platform.h"
#include "platform/unavailable.h"
#include "platform/window_labels.h"
#include "settings/commands.h"
#include "shell/command_gate.h"
#include "shell/command_registry.h"
#include "shell/entry.h"
#include "shell/permission_sets.h"
#include "shell/second_launch.h"
#include "shell/startup.h"
#include "shell/startup_state.h"
#include "shell/web_bridge.h"
#include "surfaces/commands.h"
#include "surfaces/pet_renderer.h"
#include "surfaces/pet_file_drops.h"
#include "surfaces/primary_surface/workbench.h"
#include "surfaces/shell_routing/routing.h"
#include "tools/commands.h"
#include "tools/startup.h"
#include "tools/tool_icon_command.h"
#include "translation/commands.h"
#include "updater/update_files.h"
#include "updater/update_helper.h"
#include "updater/updater.h"
#include "voice/commands.h"
#include "voice/dictation.h"
#include "voice/session.h"

namespace {

using namespace tavolet;
namespace desktop = platform::desktop;
namespace log = core::log;

constexpr int kStartupFailed = 101;

// The shell's own start-up failure line, on standard error as the shell writes it.
int setup_failed(const core::Error& error) {
  fmt::print(stderr, "Failed to setup app: {}\n", error.text());
  return kStartupFailed;
}

std::string working_directory() {
  std::error_code ec;
  auto path = std::filesystem::current_path(ec);
  return ec ? std::string() : path.string();
}

log::Level host_level(std::string_view level) {
  if (level == "error") return log::Level::error;
  // The host's own measurements (what each part of its making cost), for the one who looks into a run;
  // anything else it reports is a warning.
  if (level == "debug") return log::Level::debug;
  return log::Level::warn;
}

// What each step of start-up before the set-up step costs, one debug line each (the set-up step times its
// own), for the one who looks at a slow start.
class StepClock {
 public:
  void mark(std::string_view step) {
    const auto now = std::chrono::steady_clock::now();
    log::debug()
        .kv("target", "startup")
        .kv("action", "step")
        .kv("step", step)
        .kv("us", std::chrono::duration_cast<std::chrono::microseconds>(now - last_).count());
    last_ = now;
  }

 private:
  std::chrono::steady_clock::time_point last_ = std::chrono::steady_clock::now();
};

// The CA file of a makers' service with a private CA (staging, tests), if one is named. The language-model
// gateway takes it too, as it reaches the service for account and guest requests; Debian's libcurl keeps
// the system's CA folder in force beside it, so other providers still verify.
std::optional<std::filesystem::path> service_ca_file() {
  const auto& file = core::builtin_settings()->service_ca_file;
  if (file.empty()) return std::nullopt;
  return std::filesystem::path(file);
}

// The account client's and the language models' steps at their places of the set-up step.
void add_service_steps(shell::StartupHooks& hooks) {
  using shell::StartupScope;
  using enum shell::StartupStep;
  hooks.chain(kProviderSettings, [](StartupScope& scope) {
    return ai::open_provider_settings_state(scope, scope.app.platform().credentials);
  });
  hooks.chain(kLlmGateway, [](StartupScope& scope) {
    ai::LlmGatewayOptions options;
    options.ca_file = service_ca_file();
    return ai::open_llm_gateway(scope, std::move(options));
  });
  hooks.chain(kRegisterProviderSettings,
              [](StartupScope& scope) { return ai::register_provider_settings_state(scope); });
  hooks.chain(kRegisterLlmGateway, [](StartupScope& scope) { return ai::register_llm_gateway(scope); });
  hooks.chain(kQuickAi, [](StartupScope& scope) -> core::Status {
    TRY(ai::open_quick_ai_state(scope));
    auto& desktop = scope.app.platform();
    scope.app.emplace<ai::QuickAiSaveDialog>(
        ai::QuickAiSaveDialog{ai::make_quick_ai_save_dialog(desktop.ui, desktop.save_dialog)});
    return core::ok();
  });
  // The account state takes the platform's credential protection and starts its heartbeat.
  account::ClientAccountOptions account_options;
  account_options.ca_file = service_ca_file();
  account::add_account_startup_steps(hooks, std::move(account_options));
}

// The update helper's marker variable, taken from the environment before any thread exists.
std::optional<std::filesystem::path> g_update_health_file;

// The updater's view of this program: its version, its folder, the service it asks and the hosts it trusts.
updater::UpdateCheckEnvironment update_check_environment() {
  updater::UpdateCheckEnvironment env;
  env.running_version = core::kProductVersion;
  std::error_code ec;
  auto program = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (!ec && program.has_parent_path()) env.install_root = program.parent_path();
  const auto& settings = *core::builtin_settings();
  env.code_host = settings.update_manifest_host;
  env.file_host = settings.update_file_host;
  env.service_origin = settings.service_origin;
  env.ca_file = service_ca_file();
  return env;
}

int run_application(const std::vector<std::string>& arguments) {
  StepClock clock;
  // The peers the program talks to; a replacement file that cannot be used stops start-up.
  auto builtin = core::load_builtin_settings();
  if (!builtin) return setup_failed(builtin.error());
  core::install_builtin_settings(std::move(*builtin));
  clock.mark("builtin_settings");

  // An update that was interrupted (its helper killed mid-apply) is put back before anything else starts;
  // when that restored this program's own file, the restored program runs instead of this image.
  if (const auto early = platform::application_folders(core::kApplicationId, platform::process_environment())) {
    const auto env = update_check_environment();
    if (!env.install_root.empty()) {
      auto restored = updater::recover_interrupted_updates(early->roaming / updater::kStateFolderName,
                                                           env.install_root, early->roaming / "managed-tools");
      if (!restored)
        log::error().kv("target", "updater").kv("action", "recover").kv("code", restored.error());
      else if (*restored) {
        const std::string program = (env.install_root / update_core::kProgramFileName).string();
        std::vector<char*> argv;
        for (const auto& a : arguments) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        ::execv(program.c_str(), argv.data());
        log::error().kv("target", "updater").kv("action", "recover").kv("status", "exec_failed");
      }
    }
  }

  clock.mark("interrupted_update");

  // A second launch hands over and ends here, before any window exists. Hand-overs that arrive before the
  // context exists wait in the socket's backlog until the UI loop watches it.
  platform::SingleInstanceGuard::Options guard_options;
  guard_options.folder = platform::single_instance_folder(core::kApplicationId);
  auto single_instance = std::make_shared<platform::UnixSingleInstance>(guard_options);
  std::function<void(std::vector<std::string>)> on_second_launch;
  auto role = single_instance->acquire(arguments, working_directory(),
                                       [&on_second_launch](std::vector<std::string> args, std::string) {
                                         if (on_second_launch) on_second_launch(std::move(args));
                                       });
  if (!role) {
    log::error().kv("target", "single_instance").kv("action", "hand_off").kv("code", role.error());
    return 1;
  }
  if (*role == platform::SingleInstance::Role::kHandedOver) return 0;
  clock.mark("single_instance");

  // The application's folders, from one place: data (roaming), cache (local) and logs, by the XDG rules.
  const auto environment = platform::process_environment();
  const auto folders = platform::application_folders(core::kApplicationId, environment);
  if (folders) {
    if (auto logged = log::configure_log_file(folders->logs); !logged)
      log::error().kv("target", "log_file").kv("action", "open").kv("code", logged.error());
  }
  clock.mark("log_file");

  desktop::HostCallbacks callbacks;
  callbacks.facility_admitted = [](std::string_view facility, std::string_view label) {
    if (facility == "start_dragging") return shell::facility_admitted(shell::Facility::kStartDragging, label);
    if (facility == "start_resize_dragging")
      return shell::facility_admitted(shell::Facility::kStartResizeDragging, label);
    if (facility == "theme") return shell::facility_admitted(shell::Facility::kWindowQueries, label);
    return false;
  };
  callbacks.log = [](std::string_view level, std::string_view message) {
    log::Line(host_level(level), "hardening").text(message);
  };
  if (log::enabled(log::Level::debug, log::Target("bridge")))
    callbacks.request_seen = [](std::string_view label, std::string_view command) {
      log::debug("bridge")
          .kv("target", "bridge")
          .kv("action", "request")
          .kv("label", label)
          .kv("command", command);
    };
  auto created = desktop::DesktopHost::create(std::move(callbacks));
  if (!created) return setup_failed(created.error());
  std::shared_ptr<desktop::DesktopHost> host = std::move(*created);
  clock.mark("host");
  // The pet's view first, so that its web process starts at once and loads while the rest is made; the page
  // reaches the commands only once the loop runs, after set-up has connected them.
  for (const auto& spec : desktop::startup_windows()) {
    if (spec.label != platform::kPetLabel) continue;
    if (auto status = host->create_window(spec); !status) return setup_failed(status.error());
  }
  clock.mark("pet_view");
  auto post = [raw = host.get()](std::function<void()> task) {
    return raw->post(std::move(task)).has_value();
  };

  auto desktop_platform = std::make_shared<platform::Platform>();
  desktop_platform->ui = host;
  desktop_platform->windows = host;
  desktop_platform->web_views = host;
  desktop_platform->menus = host;
  desktop_platform->clipboard = host;
  desktop_platform->pointer = host;
  desktop_platform->save_dialog = host;
  desktop_platform->single_instance = single_instance;
  desktop_platform->opener = std::make_shared<platform::XdgOpener>();
  // Without a data folder nothing can be protected; start-up then stops where it needs the folder.
  desktop_platform->credentials = folders ? std::shared_ptr<platform::CredentialProtection>(
                                                platform::make_linux_credential_protection(folders->roaming))
                                          : platform::unavailable_credential_protection();
  clock.mark("credentials");
  // Each X facility on a connection of its own; one that cannot be opened is a stand-in answering why.
  // Shortcut presses are handled on the UI thread, as every window operation they lead to.
  if (auto shortcuts = platform::x11::open_global_shortcuts(
          {}, [post](std::function<void()> fn) { post(std::move(fn)); })) {
    desktop_platform->shortcuts = std::move(*shortcuts);
  } else {
    log::error().kv("target", "global_shortcut").kv("action", "open").kv("code", shortcuts.error());
    desktop_platform->shortcuts = platform::unavailable_global_shortcuts(shortcuts.error());
  }
  clock.mark("global_shortcuts");
  // The foreground window for the workbench's outside dismissal, and window reads for the liveness report.
  if (auto foreground = platform::x11::open_foreground_watcher(
          {}, [post](std::function<void()> fn) { post(std::move(fn)); })) {
    desktop_platform->foreground = std::move(*foreground);
  } else {
    log::error().kv("target", "foreground_watcher").kv("action", "open").kv("code", foreground.error());
    desktop_platform->foreground = platform::unavailable_foreground_watcher(foreground.error());
  }
  clock.mark("foreground_watcher");
  if (auto probe = platform::x11::open_window_probe({}))
    desktop_platform->window_probe = std::move(*probe);
  else
    desktop_platform->window_probe = platform::unavailable_window_probe();
  clock.mark("window_probe");
  if (auto focus = platform::x11::open_focus_probe({})) {
    desktop_platform->focus = std::move(*focus);
  } else {
    log::error().kv("target", "focus_probe").kv("action", "open").kv("code", focus.error());
    desktop_platform->focus = platform::unavailable_focus_probe();
  }
  clock.mark("focus_probe");
  desktop_platform->system_ocr = platform::tesseract::make_tesseract_ocr();
  // Meeting recordings capture through PulseAudio; each query and stream opens its own connection.
  desktop_platform->audio_input = platform::pulse::make_pulse_audio_input();
  if (auto paste = platform::x11::open_paste_keystroke({})) {
    desktop_platform->paste = std::move(*paste);
  } else {
    log::error().kv("target", "paste_keystroke").kv("action", "open").kv("code", paste.error());
    desktop_platform->paste = platform::unavailable_paste_keystroke();
  }
  clock.mark("paste_keystroke");
  if (auto keyboard = platform::x11::open_keyboard_observer({})) {
    desktop_platform->keyboard = std::move(*keyboard);
  } else {
    log::error().kv("target", "keyboard_observer").kv("action", "open").kv("code", keyboard.error());
    desktop_platform->keyboard = platform::unavailable_keyboard_observer(
        core::Error("right_alt_hook_create_failed", keyboard.error().text()));
  }
  clock.mark("keyboard_observer");
  // The screen for the capture, on a connection of its own; the program's own windows are never candidates.
  if (auto screen = platform::x11::open_screen_capture({}, getpid(), host->desktop_scale_source())) {
    desktop_platform->screen = std::move(*screen);
  } else {
    log::error().kv("target", "screen_capture").kv("action", "open").kv("code", screen.error());
    desktop_platform->screen = platform::unavailable_screen_capture(screen.error());
  }
  clock.mark("screen_capture");
  desktop_platform->autostart = platform::unavailable_autostart();
  {
    auto config = environment.find("XDG_CONFIG_HOME");
    auto home = environment.find("HOME");
    std::filesystem::path config_home =
        config != environment.end() && std::filesystem::path(config->second).is_absolute()
            ? std::filesystem::path(config->second)
        : home != environment.end() ? std::filesystem::path(home->second) / ".config"
                                    : std::filesystem::path();
    std::error_code ec;
    auto program = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (!config_home.empty() && !ec)
      desktop_platform->autostart =
          std::make_shared<platform::XdgAutostart>(config_home, std::string(core::kApplicationId), program);
  }

  clock.mark("autostart");

  auto runtime = std::make_shared<core::TaskRuntime>();
  shell::AppServices services;
  services.platform = desktop_platform;
  services.events = std::make_shared<shell::WebViewEventSink>(host);
  services.runtime = runtime;
  auto app = std::make_unique<shell::AppContext>(std::move(services));
  auto startup = std::make_shared<shell::StartupState>(arguments);
  app->manage(startup);

  shell::connect_web_views(*app);
  host->set_event_handler([](const platform::WindowEvent& event) {
    // Until the set-up step routes window events, closing a window of the table is refused.
    return event.kind == platform::WindowEventKind::kCloseRequested;
  });

  // A second launch's activation is served by the pet surface once start-up is ready.
  auto run_pending_activation = [context = app.get()] { surfaces::run_pending_activation(*context); };
  // The pet's renderer is reloaded within its rate limit when its web process fails.
  host->set_renderer_failure_handler([context = app.get()](std::string_view label, std::string_view reason) {
    surfaces::handle_pet_renderer_failure(*context, label, reason);
  });
  // Files dropped on the pet go to the pet page, which decides whether they are an audio file to import.
  host->set_file_drop_handler(
      [context = app.get()](std::string_view label, const std::vector<std::filesystem::path>& paths) {
        surfaces::hand_dropped_files_to_pet(*context, label, paths);
      });
  on_second_launch = [context = app.get(), post, run_pending_activation](std::vector<std::string> args) {
    shell::handle_second_launch(*context, args, post, run_pending_activation);
  };
  single_instance->attach(
      [raw = host.get()](int fd, std::function<void()> readable) { raw->watch_fd(fd, std::move(readable)); });

  clock.mark("context");
  if (auto registered = tavolet::app::register_commands(app->commands()); !registered)
    return setup_failed(registered.error());
  clock.mark("commands");

  for (const auto& spec : desktop::startup_windows()) {
    if (spec.label == platform::kPetLabel) continue;
    if (auto status = host->create_window(spec); !status) return setup_failed(status.error());
  }
  clock.mark("other_views");
  // The set-up step: every subsystem's stores, states and tasks in their fixed order, then the gate opens.
  shell::StartupHooks hooks;
  hooks.resolve_roaming_folder = [&folders]() -> core::Result<std::filesystem::path> {
    if (!folders) return std::unexpected(folders.error());
    return folders->roaming;
  };
  hooks.resolve_local_folder = [&folders]() -> core::Result<std::filesystem::path> {
    if (!folders) return std::unexpected(folders.error());
    return folders->local;
  };
  hooks.steps[shell::StartupStep::kWindowIcon] = [raw = host.get()](shell::StartupScope&) -> core::Status {
    // Kept in the program with the front end: 64 x 64 or not applied.
    auto png = desktop::load_asset(desktop::embedded_web_files(), "/app-icon.png");
    if (!png) return core::fail("window_icon_invalid");
    auto rgba = TRY(desktop::DesktopHost::decode_icon_png(png->bytes));
    for (const auto& label : raw->labels())
      if (!raw->set_icon(label, rgba, 64, 64)) return core::fail("window_icon_apply_failed");
    return core::ok();
  };
  // The pet appears without taking the focus from whatever the user is doing.
  hooks.steps[shell::StartupStep::kShowPet] = [raw = host.get()](shell::StartupScope&) -> core::Status {
    if (!raw->has_window(platform::kPetLabel)) return core::ok();
    return raw->show_passive(platform::kPetLabel);
  };
  hooks.steps[shell::StartupStep::kActivationTask] = [post,
                                                      run_pending_activation](shell::StartupScope& scope) {
    shell::start_activation_task(scope.app, post, run_pending_activation);
    return core::ok();
  };
  // The voice shortcut and the right-Alt trigger toggle dictation once its session state exists.
  settings::add_settings_startup_steps(hooks, [](shell::AppContext& app) -> std::optional<core::Status> {
    if (!app.has<voice::VoiceInputState>()) return std::nullopt;
    if (auto toggled = voice::toggle_voice_input_session(app); !toggled)
      return std::unexpected(toggled.error());
    return core::ok();
  });
  surfaces::add_surfaces_startup_steps(hooks);
  surfaces::add_workbench_startup_steps(hooks);
  add_service_steps(hooks);
  tools::add_tools_startup_steps(hooks);
  tools::add_tool_icon_startup_step(hooks, desktop::make_program_icons(host, environment));
  {
    // Other programs' windows on a connection of their own, walked and activated from the blocking pool.
    std::shared_ptr<platform::ProgramWindows> program_windows;
    if (auto opened = platform::x11::open_program_windows({})) {
      program_windows = std::move(*opened);
    } else {
      log::error().kv("target", "program_windows").kv("action", "open").kv("code", opened.error());
      program_windows = std::make_shared<platform::UnavailableProgramWindows>();
    }
    tools::add_launcher_startup_step(hooks, std::move(program_windows),
                                     std::make_shared<platform::PosixProgramStarter>());
  }
  navigation::add_navigation_startup_steps(hooks);
  health::add_health_startup_steps(hooks);
  voice::add_voice_startup_steps(hooks);
  capture::add_capture_startup_steps(hooks);
  ocr::add_ocr_startup_steps(hooks);
  voice::add_dictation_startup_steps(hooks);
  translation::add_local_translation_startup_steps(hooks);
  conversion::add_conversion_startup_steps(hooks, host, platform::posix_child_launcher());
  {
    // The drag gesture reads the desktop and receives drops on connections of its own, never GDK's.
    std::shared_ptr<platform::GestureInput> gesture_input;
    if (auto opened = platform::x11::open_gesture_input({}))
      gesture_input = std::move(*opened);
    else
      log::error().kv("target", "conversion_gesture").kv("action", "open").kv("code", opened.error());
    std::shared_ptr<platform::DropLayer> drop_layer;
    if (auto opened = platform::x11::open_drop_layer({}))
      drop_layer = std::move(*opened);
    else
      log::error().kv("target", "conversion_drop_layer").kv("action", "open").kv("code", opened.error());
    conversion::add_conversion_donut_steps(hooks, gesture_input, drop_layer);
  }
  updater::add_updater_startup_steps(hooks, update_check_environment(), g_update_health_file);
  meeting::add_meeting_startup_steps(hooks);
  community::add_community_startup_steps(hooks);
  hooks.chain(shell::StartupStep::kVoiceSessionStates, [](shell::StartupScope& scope) -> core::Status {
    if (auto routing = scope.app.find<surfaces::RoutingNeighbours>())
      routing->toggle_voice_input_session = [&app = scope.app]() -> core::Status {
        if (auto toggled = voice::toggle_voice_input_session(app); !toggled)
          return std::unexpected(toggled.error());
        return core::ok();
      };
    return core::ok();
  });
  shell::add_platform_steps(hooks);
  clock.mark("setup_hooks");
  if (auto setup = shell::setup_application(*app, arguments, hooks); !setup)
    return setup_failed(setup.error());
  clock.mark("setup");

  const int code = host->run();
  conversion::stop_conversion_donut(*app);
  surfaces::uninstall_routing(*app);
  single_instance->release();
  on_second_launch = nullptr;
  // Nothing of the desktop may reach the application once it is gone: the windows still report their
  // destruction, and the views, the menu and the shortcuts could deliver a last request or press.
  host->set_event_handler(nullptr);
  host->set_invoke_handler(nullptr);
  host->set_renderer_failure_handler(nullptr);
  host->set_file_drop_handler(nullptr);
  host->set_handler(nullptr);
  desktop_platform->shortcuts->set_handler(nullptr);
  runtime->shutdown();
  app.reset();
  host.reset();
  return code;
}

}  // namespace

#ifdef TAVOLET_UBSAN_SUPPRESSIONS
// WebKit's JavaScriptCore calls libstdc++'s shared_ptr helpers (its shared script context's release, about a
// second after a page's message), and the dynamic linker binds those calls to this program's sanitized copies,
// whose vptr check cannot know JSC's classes, built without RTTI: the report is about a live object of
// WebKit's, not a fault. The sanitizer reads this before UBSAN_OPTIONS, which overrides it.
extern "C" __attribute__((visibility("default"), used)) const char* __ubsan_default_options() {
  return "suppressions=" TAVOLET_UBSAN_SUPPRESSIONS;
}
#endif

int main(int argc, char** argv) {
  // First of all, while this is the only thread and before any child could inherit it.
  g_update_health_file = tavolet::updater::take_update_health_file();
  std::vector<std::string> arguments(argv, argv + argc);
  if (tavolet::shell::program_role(arguments) == tavolet::shell::ProgramRole::kUpdateHelper) {
    // In that role no window, log or instance guard: the built-in settings give the key, nothing else
    // starts, and a failure ends the process with a non-zero code after its one line.
    auto helper = [](std::span<const std::string> args) -> tavolet::core::Status {
      auto builtin = tavolet::core::load_builtin_settings();
      if (!builtin) return tavolet::core::fail(builtin.error());
      return tavolet::updater::run_update_helper(args,
                                                 tavolet::updater::real_helper_system(builtin->update_public_key));
    };
    return tavolet::shell::run_update_helper_role(arguments, helper, stderr);
  }
  // glibc gives each thread that allocates an arena of its own, up to eight per core; the program's few
  // dozen threads (the runtime's pools, GTK's and WebKit's) each kept a partly used one all day, about
  // 0.7 MB of an idle pet. Two arenas serve threads that allocate this seldom without waiting on each other.
  // A value the user set (MALLOC_ARENA_MAX) stays.
  if (std::getenv("MALLOC_ARENA_MAX") == nullptr) mallopt(M_ARENA_MAX, 2);
  // TAVOLET_DEBUG_LOG=1 writes every record, debug ones included (each start-up step's cost, each page's
  // bridge requests), for the one who looks into a run; the standard filter otherwise.
  if (const char* debug = std::getenv("TAVOLET_DEBUG_LOG"); debug && std::string_view(debug) == "1")
    tavolet::core::log::set_level_filter(tavolet::core::log::LevelFilter(tavolet::core::log::Level::debug));
  tavolet::platform::desktop::DesktopHost::prepare_engine_environment();
  return run_application(arguments);
}
