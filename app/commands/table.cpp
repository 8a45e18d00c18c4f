/*
 * Builds the list that ties each command name to its argument keys, its thread and a lambda that
 * forwards to the module doing the work. A body reads its arguments by the keys declared beside
 * it, so the two must change together. Results leave as a Reply in one of three ways: a plain
 * text, a JSON value, or a rejection made from a failed Result or Status. State that must outlast
 * the building of the table, namely the window's hooks and the QR pairing state, is copied into
 * the lambdas that use it.
 */
#include "app/commands/table.h"

#include "app/adb_program/adb_program.h"
#include "app/devices/devices.h"
#include "app/mirrors/mirrors.h"
#include "app/paths/paths.h"
#include "app/platform_tools/platform_tools.h"
#include "app/prefs/prefs.h"
#include "app/qr_pairing/app_state.h"
#include "app/windows_setup/cleanup.h"
#include "app/windows_setup/powershell.h"
#include "app/windows_setup/setup.h"
#include "platform/paths.h"
#include "platform/system.h"

namespace orvane::commands {

namespace {

constexpr ArgType kText = ArgType::Text;
constexpr ArgType kOpt = ArgType::OptionalText;
constexpr ArgType kU64 = ArgType::U64;
constexpr ArgType kBool = ArgType::Bool;
constexpr Thread kUi = Thread::Ui;
constexpr Thread kWorker = Thread::Worker;

// The reply counts as a success whatever the text says, so a message such as "Error: ..." reaches
// the page as a value and not as a rejection.
Reply text(std::string s) { return Reply::of(std::move(s)); }

template <typename T>
Reply list_or_reject(const Result<T>& r) {
  // The error is checked before the result is dereferenced, since a failed result holds no list. T
  // can be any type that devices::to_json accepts.
  if (!r) return Reply::reject(r.error());
  return Reply::of(devices::to_json(*r));
}

// Success carries no data, so the page gets JSON null; a failure becomes a rejection with the
// status's own text.
Reply nothing_or_reject(const Status& s) { return s ? Reply::of(nullptr) : Reply::reject(s.error()); }

// Every saved device's alias: which tools folders are whose.
std::vector<std::string> saved_aliases() {
  std::vector<std::string> out;
  // The list is read anew on every call, so devices added, renamed or removed since the table was
  // built are taken into account.
  for (const auto& d : devices::list_devices()) out.push_back(d.alias);
  return out;
}

}  // namespace

// The order of the entries is part of what table_test.cpp compares, along with names, argument
// types and threads. hooks is only read while the table is being built, so a later change to the
// caller's object has no effect on the commands.
std::vector<CommandSpec> command_table(const AppHooks& hooks) {
  std::vector<CommandSpec> t;
  // Wireless connection.
  t.push_back({"pair", kWorker, {{"hostPort", kText}, {"code", kText}},
               [](const Args& a) {
                 // The routine that pairs with a code is passed in as a function, so
                 // adb_program::pair receives it from here along with the address and the code.
                 return text(adb_program::pair(a.text("hostPort"), a.text("code"), qr_pairing::pair_with_code));
               }});
  t.push_back({"connect_and_grant", kWorker, {{"hostPort", kText}, {"serial", kOpt}}, [](const Args& a) {
                 // A serial that is absent or null reaches connect_and_grant as an empty optional,
                 // and its result is turned into JSON by adb_program::to_json.
                 return Reply::of(adb_program::to_json(adb_program::connect_and_grant(a.text("hostPort"), a.optional_text("serial"))));
               }});
  t.push_back({"discover_port", kWorker, {}, [](const Args&) { return text(adb_program::discover_port()); }});
  t.push_back({"mdns_transports", kWorker, {}, [](const Args&) {
                 // Starting from an array makes the answer [] when nothing is found, not null.
                 // Each transport is a two-element array, name first and address second, so the
                 // page reads them by position.
                 Json out = Json::array();
                 for (const auto& [name, address] : adb_program::mdns_transports()) out.push_back(Json::array({name, address}));
                 return Reply::of(out);
               }});
  t.push_back({"restart_adb", kWorker, {}, [](const Args&) { return text(adb_program::restart_adb()); }});
  // Device information and maintenance.
  t.push_back({"get_status", kWorker, {}, [](const Args&) { return text(adb_program::get_status()); }});
  t.push_back({"device_info", kWorker, {{"target", kText}},
               [](const Args& a) { return Reply::of(adb_program::to_json(adb_program::device_info(a.text("target")))); }});
  t.push_back({"device_serial", kWorker, {{"hostPort", kText}}, [](const Args& a) {
                 auto serial = adb_program::device_serial(a.text("hostPort"));
                 // A serial that could not be read is answered as null, which the page can tell
                 // apart from any text.
                 return Reply::of(serial ? Json(*serial) : Json(nullptr));
               }});
  t.push_back({"device_reboot", kWorker, {{"target", kText}, {"alias", kText}},
               [](const Args& a) { return text(adb_program::device_reboot(a.text("target"), a.text("alias"))); }});
  t.push_back({"capture_bugreport", kWorker, {{"target", kText}, {"alias", kText}}, [](const Args& a) {
                 // The older tools folder is dealt with before the report is captured, as it is
                 // before open_tools_folder opens one. All saved aliases go along because the
                 // decision depends on the other devices too, not just on this alias.
                 app::adopt_old_tools_folder(a.text("alias"), saved_aliases());
                 return text(adb_program::capture_bugreport(a.text("target"), a.text("alias")));
               }});
  t.push_back({"push_file", kWorker, {{"hostPort", kText}, {"localPath", kText}},
               [](const Args& a) { return text(adb_program::push_file(a.text("hostPort"), a.text("localPath"))); }});
  // Saved devices.
  t.push_back({"list_devices", kUi, {}, [](const Args&) { return Reply::of(devices::to_json(devices::list_devices())); }});
  t.push_back({"add_device", kUi, {{"alias", kText}, {"hostPort", kText}, {"serial", kOpt}}, [](const Args& a) {
                 return list_or_reject(devices::add_device(a.text("alias"), a.text("hostPort"), a.optional_text("serial")));
               }});
  // Only the id is required. A field left out or null reaches devices::update_device as an empty
  // optional and keeps its saved value: {"id":1,"alias":null} leaves the alias as it was.
  t.push_back({"update_device", kUi, {{"id", kU64}, {"alias", kOpt}, {"hostPort", kOpt}, {"serial", kOpt}},
               [](const Args& a) {
                 return list_or_reject(devices::update_device(a.u64("id"), a.optional_text("alias"),
                                                              a.optional_text("hostPort"), a.optional_text("serial")));
               }});
  t.push_back({"remove_device", kUi, {{"id", kU64}},
               [](const Args& a) { return list_or_reject(devices::remove_device(a.u64("id"))); }});
  // Unlike the other saved-device commands, this one runs on a worker. It returns the list
  // directly and has no rejection path of its own.
  t.push_back({"reconcile_devices", kWorker, {},
               [](const Args&) { return Reply::of(devices::to_json(devices::reconcile_devices())); }});
  // Mirrors.
  t.push_back({"start_mirror", kWorker,
               {{"hostPort", kOpt}, {"deviceKey", kOpt}, {"wifiAddress", kOpt}, {"alias", kOpt}}, [](const Args& a) {
                 // All four values are optional and are passed on without a check here, so a call
                 // with none of them still reaches start_mirror, which has to settle what to do
                 // with the combination it gets.
                 return text(mirrors::start_mirror(a.optional_text("hostPort"), a.optional_text("deviceKey"),
                                                   a.optional_text("wifiAddress"), a.optional_text("alias")));
               }});
  t.push_back({"list_open_mirrors", kUi, {},
               [](const Args&) { return Reply::of(mirrors::to_json(mirrors::list_open_mirrors())); }});
  t.push_back({"focus_mirror", kWorker, {{"key", kText}}, [](const Args& a) { return text(mirrors::focus_mirror(a.text("key"))); }});
  // Files and folders.
  t.push_back({"open_tools_folder", kWorker, {{"alias", kText}}, [](const Args& a) {
                 app::adopt_old_tools_folder(a.text("alias"), saved_aliases());
                 return text(app::open_tools_folder(a.text("alias")));
               }});
  // The current aliases are passed to the deletion itself, and no adoption step runs first, unlike
  // in open_tools_folder.
  t.push_back({"delete_tools_folder", kUi, {{"alias", kText}},
               [](const Args& a) { return text(app::delete_tools_folder(a.text("alias"), saved_aliases())); }});
  // Windows' open dialog runs off the window's thread, so the window keeps
  // drawing while it is open; GTK's chooser belongs to the window's thread.
  constexpr Thread kPickThread = platform::kThisSystem == platform::System::Windows ? kWorker : kUi;
  t.push_back({"pick_file", kPickThread, {}, [pick = hooks.pick_file](const Args&) {
                 // Calling an empty std::function throws, so the hook is tested first. Without a
                 // window the page gets a text it can show.
                 if (pick) return text(pick());
                 return text("Error: choosing a file needs the Orvane window; type the file's path instead.");
               }});
  t.push_back({"open_website", kUi, {}, [](const Args&) { return text(app::open_website()); }});
  t.push_back({"open_eula_folder", kUi, {}, [](const Args&) { return text(app::open_eula_folder()); }});
  t.push_back({"open_privacy_folder", kUi, {}, [](const Args&) { return text(app::open_privacy_folder()); }});
  t.push_back({"open_mpl_source_folder", kUi, {}, [](const Args&) { return text(app::open_mpl_source_folder()); }});
  t.push_back({"open_component_inventory_folder", kUi, {},
               [](const Args&) { return text(app::open_component_inventory_folder()); }});
  t.push_back({"get_third_party_licenses", kUi, {}, [](const Args&) { return text(app::get_third_party_licenses()); }});
  t.push_back({"shipped_documents", kUi, {}, [](const Args&) { return Reply::of(nlohmann::json(app::shipped_documents())); }});
  // kAppVersion is a string_view, which does not convert to std::string by itself, hence the
  // explicit construction.
  t.push_back({"app_version", kUi, {}, [](const Args&) { return text(std::string(kAppVersion)); }});
  // Preferences.
  t.push_back({"get_theme", kUi, {}, [](const Args&) { return text(prefs::get_theme()); }});
  t.push_back({"set_theme", kUi, {{"theme", kText}}, [paint = hooks.paint_caption](const Args& a) {
                 // The caption is painted before the theme is saved, so the window changes at once
                 // and the reply then reports only whether saving worked. paint is empty when no
                 // window supplied it.
                 if (paint) paint(a.text("theme"));
                 return nothing_or_reject(prefs::set_theme(a.text("theme")));
               }});
  t.push_back({"get_keybindings", kUi, {}, [](const Args&) { return text(prefs::get_keybindings()); }});
  // The bindings arrive as one text that itself contains JSON. The dispatcher only checks that it
  // is a string; set_keybindings judges the content and its error becomes the rejection.
  t.push_back({"set_keybindings", kUi, {{"bindings", kText}},
               [](const Args& a) { return nothing_or_reject(prefs::set_keybindings(a.text("bindings"))); }});
  t.push_back({"get_clipboard_sync", kUi, {}, [](const Args&) { return Reply::of(prefs::get_clipboard_sync()); }});
  t.push_back({"set_clipboard_sync", kUi, {{"on", kBool}},
               [](const Args& a) { return nothing_or_reject(prefs::set_clipboard_sync(a.boolean("on"))); }});
  // QR pairing: one state for the app run, shared by the three commands and the session threads.
  const auto log_dir = app::files_dir(platform::executable_dir());
  // Made once while the table is built, so building a second table gives a separate pairing state.
  // The log path is left empty when no files directory is found. The lambdas copy the qr handle,
  // which keeps the state alive after this function returns.
  auto qr = qr_pairing::make_qr_pairing_state({}, log_dir ? *log_dir / "qr_pairing.log" : std::filesystem::path());
  // Start receives the handle itself, so a session can hold on to the state; the status and cancel
  // commands only dereference it for the length of their call.
  t.push_back({"start_qr_pairing", kUi, {}, [qr](const Args&) { return text(qr_pairing::start_qr_pairing(qr)); }});
  t.push_back({"get_qr_pairing_status", kUi, {}, [qr](const Args&) {
                 return Reply::of(qr_pairing::pairing_status_json(qr_pairing::get_qr_pairing_status(*qr)));
               }});
  t.push_back({"cancel_qr_pairing", kUi, {}, [qr](const Args&) {
                 // Cancelling has no result to report, so the reply is null whether or not a
                 // session was running.
                 qr_pairing::cancel_qr_pairing(*qr);
                 return Reply::of(nullptr);
               }});
  // Windows integration.
  t.push_back({"system_health", kWorker, {}, [](const Args&) {
                 // The adb path is looked up inside the body, not when the table is built, so a
                 // copy that platform_tools_fetch has put in place can be picked up without a
                 // restart. The other setup commands that need the path do the same.
                 return Reply::of(windows_setup::to_json(windows_setup::system_health(adb_program::adb_path())));
               }});
  t.push_back({"firewall_fix", kWorker, {}, [](const Args&) { return text(windows_setup::firewall_fix(adb_program::adb_path())); }});
  t.push_back({"repair_system", kWorker, {{"watcher", kBool}, {"firewall", kBool}}, [](const Args& a) {
                 // The two flags select the repairs separately, and both keys are required:
                 // leaving one out is a rejection, not a false.
                 return text(windows_setup::repair_system(adb_program::adb_path(), a.boolean("watcher"), a.boolean("firewall")));
               }});
  t.push_back({"install_watcher", kWorker, {}, [](const Args&) { return text(windows_setup::install_watcher(adb_program::adb_path())); }});
  t.push_back({"uninstall_watcher", kWorker, {}, [](const Args&) { return text(windows_setup::uninstall_watcher()); }});
  t.push_back({"remove_system_changes", kWorker, {},
               [](const Args&) { return text(windows_setup::remove_system_changes()); }});
  // Android's platform tools, fetched for the user.
  t.push_back({"platform_tools_state", kUi, {},
               [](const Args&) { return Reply::of(platform_tools::tools_state(adb_program::adb_path())); }});
  t.push_back({"platform_tools_offer", kWorker, {}, [](const Args&) { return Reply::of(platform_tools::offer_command()); }});
  t.push_back({"platform_tools_fetch", kUi, {{"licenseHash", kText}}, [](const Args& a) {
                 const auto dir = platform::executable_dir();
                 // The target folder is derived from the executable's directory, so without that
                 // directory there is nowhere to put the tools and the fetch is not started.
                 if (!dir) return text("Error: could not locate the application folder.");
                 // The adb server runs the old adb.exe out of the folder being replaced.
                 auto stop_server = [] {
                   // The bare name "adb" means no particular program file was located, so no
                   // server is stopped in that case. With a full path, kill-server ends the server
                   // so that its files can be replaced.
                   if (adb_program::adb_path() != "adb") adb_program::run_adb({"kill-server"});
                 };
                 // stop_server is handed over, not called here, which leaves its timing to the
                 // fetch. It captures nothing, so it stays valid after this body has returned. The
                 // license hash is passed on as given.
                 return text(platform_tools::start_fetch_command(a.text("licenseHash"), *dir / "platform-tools", stop_server));
               }});
  t.push_back({"platform_tools_status", kUi, {}, [](const Args&) { return Reply::of(platform_tools::fetch_status_command()); }});
  t.push_back({"platform_tools_cancel", kUi, {}, [](const Args&) { return text(platform_tools::cancel_fetch_command()); }});
  t.push_back({"set_sdk_repository", kUi, {{"url", kText}}, [](const Args& a) {
                 // A failure is answered as an "Error: ..." text, while the set_ commands for
                 // preferences reject. A page that calls this one has to look at the text and not
                 // only at ok.
                 Status saved = platform_tools::set_repository_url(a.text("url"));
                 return text(saved ? "Done." : "Error: " + saved.error());
               }});
  return t;
}

}  // namespace orvane::commands
