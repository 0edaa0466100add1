// The entry: the update-helper role, or the application on the Linux desktop.
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/log.h"
#include "core/version.h"
#include "platform/linux/gtk/desktop_host.h"
#include "platform/linux/gtk/embedded_assets.h"
#include "platform/linux/desktop_services.h"
#include "platform/linux/single_instance.h"
#include "platform/platform.h"
#include "shell/command_gate.h"
#include "shell/command_registry.h"
#include "shell/entry.h"
#include "shell/event_sink.h"
#include "shell/permission_sets.h"
#include "shell/second_launch.h"
#include "shell/startup.h"
#include "shell/startup_state.h"

namespace {

using namespace tavolet;
namespace desktop = platform::desktop;

// The shell's events reach the pages through the web views.
class WebViewEventSink final : public shell::EventSink {
 public:
  explicit WebViewEventSink(std::shared_ptr<platform::WebViewHost> views) : views_(std::move(views)) {}
  void emit(std::string_view event, const nlohmann::json& payload) override { (void)views_->emit("", event, payload); }
  void emit_to(std::string_view label, std::string_view event, const nlohmann::json& payload) override {
    if (!label.empty()) (void)views_->emit(label, event, payload);
  }
  void send_channel(std::string_view label, std::uint64_t channel, const nlohmann::json& message) override {
    (void)views_->send_channel(label, channel, message);
  }

 private:
  std::shared_ptr<platform::WebViewHost> views_;
};

bool raw_body_command(std::string_view command) {
  return command == "export_capture" || command == "pin_capture" || command == "stage_capture_for_quick_ai";
}

// Hands a page's invocation to the shell: JSON arguments decoded, raw bodies untouched.
void deliver_invocation(shell::AppContext& app, platform::PageRequest page, platform::PageResponder respond) {
  shell::Invocation invocation;
  invocation.command = std::move(page.command);
  invocation.window_label = std::move(page.label);
  invocation.headers = std::move(page.headers);
  invocation.responder = [respond = std::move(respond)](shell::Answer answer) {
    if (answer)
      respond({true, answer->dump()});
    else
      respond({false, answer.error()});
  };
  if (raw_body_command(invocation.command)) {
    invocation.body = std::move(page.body);
  } else if (page.body.empty()) {
    invocation.body = nlohmann::json::object();
  } else {
    auto args = nlohmann::json::parse(page.body.begin(), page.body.end(), nullptr, false);
    if (args.is_discarded() || !args.is_object()) {
      invocation.responder(std::unexpected(
          shell::invalid_args_message(invocation.command, "arguments", "the arguments are not a JSON object")));
      return;
    }
    invocation.body = std::move(args);
  }
  shell::handle_invocation(app, std::move(invocation));
}

std::string working_directory() {
  std::error_code ec;
  auto path = std::filesystem::current_path(ec);
  return ec ? std::string() : path.string();
}

int run_application(const std::vector<std::string>& arguments) {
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
    // The logger does not exist yet: one line on standard error, and a failing exit code.
    std::fprintf(stderr, "tavolet: second launch hand-off failed: %s\n", role.error().text().c_str());
    return 1;
  }
  if (*role == platform::SingleInstance::Role::kHandedOver) return 0;

  // The logger: standard output from the start, and the log file in the application's log folder.
  if (auto data = shell::default_data_folder(); data) {
    if (auto logged = core::log::configure_log_file(*data / "logs"); !logged)
      std::fprintf(stderr, "tavolet: log file unavailable: %s\n", logged.error().text().c_str());
  }

  desktop::HostCallbacks callbacks;
  callbacks.facility_admitted = [](std::string_view facility, std::string_view label) {
    return facility == "start_dragging" && shell::facility_admitted(shell::Facility::kStartDragging, label);
  };
  callbacks.log = [](std::string_view level, std::string_view message) {
    std::fprintf(stderr, "%.*s tavolet_lib::hardening %.*s\n", static_cast<int>(level.size()), level.data(),
                 static_cast<int>(message.size()), message.data());
  };
  auto created = desktop::DesktopHost::create(std::move(callbacks));
  if (!created) {
    std::fprintf(stderr, "tavolet: %s\n", created.error().text().c_str());
    return 101;
  }
  std::shared_ptr<desktop::DesktopHost> host = std::move(*created);
  auto desktop_platform = std::make_shared<platform::Platform>();
  desktop_platform->ui = host;
  desktop_platform->windows = host;
  desktop_platform->web_views = host;
  desktop_platform->menus = host;
  desktop_platform->clipboard = host;
  desktop_platform->pointer = host;
  desktop_platform->single_instance = single_instance;
  desktop_platform->opener = std::make_shared<platform::XdgOpener>();
  {
    const auto environment = platform::process_environment();
    auto config = environment.find("XDG_CONFIG_HOME");
    auto home = environment.find("HOME");
    std::filesystem::path config_home =
        config != environment.end() && std::filesystem::path(config->second).is_absolute() ? std::filesystem::path(config->second)
        : home != environment.end() ? std::filesystem::path(home->second) / ".config"
                                    : std::filesystem::path();
    std::error_code ec;
    auto program = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (!config_home.empty() && !ec)
      desktop_platform->autostart =
          std::make_shared<platform::XdgAutostart>(config_home, std::string(core::kApplicationId), program);
  }

  shell::AppServices services;
  services.platform = desktop_platform;
  services.events = std::make_shared<WebViewEventSink>(host);
  auto app = std::make_unique<shell::AppContext>(std::move(services));
  auto startup = std::make_shared<shell::StartupState>(arguments);
  app->manage(startup);

  host->set_invoke_handler([context = app.get()](platform::PageRequest page, platform::PageResponder respond) {
    deliver_invocation(*context, std::move(page), std::move(respond));
  });
  host->set_event_handler([](const platform::WindowEvent& event) {
    // Closing a window of the table only hides it; the windows live as long as the program.
    return event.kind == platform::WindowEventKind::kCloseRequested;
  });

  auto post = [raw = host.get()](std::function<void()> task) { return raw->post(std::move(task)).has_value(); };
  // Until the workbench can be presented, a pending activation is taken and kept from piling up.
  auto run_pending_activation = [startup] { (void)startup->take_activation(); };
  on_second_launch = [context = app.get(), post, run_pending_activation](std::vector<std::string> args) {
    shell::handle_second_launch(*context, args, post, run_pending_activation);
  };
  single_instance->attach([raw = host.get()](int fd, std::function<void()> readable) {
    raw->watch_fd(fd, std::move(readable));
  });

  // The desktop's double-click time for the pet, answered here until the application commands register it.
  if (!app->commands().contains("get_pet_double_click_interval_ms")) {
    (void)app->commands().add(
        "get_pet_double_click_interval_ms",
        [raw = host.get()](shell::Caller caller) -> core::Result<nlohmann::json> {
          if (!caller.is("pet")) return core::fail("pet_window_required");
          return nlohmann::json(raw->double_click_time().count());
        },
        shell::param::window());
  }

  for (const auto& spec : desktop::startup_windows()) {
    if (auto status = host->create_window(spec); !status) {
      std::fprintf(stderr, "Failed to setup app: %s\n", status.error().text().c_str());
      return 101;
    }
  }
  // The set-up step: every subsystem's stores, states and tasks in their fixed order, then the gate opens.
  shell::StartupHooks hooks;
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
    if (!raw->has_window("pet")) return core::ok();
    return raw->show_passive("pet");
  };
  hooks.steps[shell::StartupStep::kActivationTask] = [post, run_pending_activation](shell::StartupScope& scope) {
    shell::start_activation_task(scope.app, post, run_pending_activation);
    return core::ok();
  };
  shell::add_platform_steps(hooks);
  if (auto setup = shell::setup_application(*app, arguments, hooks); !setup) {
    std::fprintf(stderr, "Failed to setup app: %s\n", setup.error().text().c_str());
    return 101;
  }

  const int code = host->run();
  single_instance->release();
  on_second_launch = nullptr;
  app.reset();
  host.reset();
  return code;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> arguments(argv, argv + argc);
  if (tavolet::shell::program_role(arguments) == tavolet::shell::ProgramRole::kUpdateHelper) {
    // The update helper is not part of this build yet; in that role no window may open, and its failure
    // ends the process with a non-zero code.
    return tavolet::shell::run_update_helper_role(arguments, tavolet::shell::unavailable_update_helper, stderr);
  }
  return run_application(arguments);
}
