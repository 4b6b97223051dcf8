// A stand-in for systemd's manager on a private bus, for tests: it owns the name
// org.freedesktop.systemd1, queues unit jobs whose results come from a script, emits JobRemoved,
// and serves the unit properties the supervisor reads. Never installed.
//
//   fake_systemd <bus address> <script.json> <call log> <ready file>
//
// The script is re-read whenever it changes:
//   {"units": {"web.service": {"load": "loaded", "active": "active", "pid": 12,
//                              "pidfile": "/x/pid", "result": "success",
//                              "jobs": {"start": ["canceled", "done"], "*": ["done"]},
//                              "exec": {"reload": "kill -HUP $(cat /x/pid)"}}}}
// A job result is taken from the list of its job name ("start", "stop", "reload", "restart") or
// "*", and is "done" when the list is empty. "stall" never reports the job; "early:<r>" reports
// <r> before the method's reply; "failed:<service result>" fails and sets the unit's Result.
// Unknown units are "not-found". Every method call is appended to the call log as one line
// ("StartUnit web.service replace").
#include <signal.h>
#include <sys/stat.h>
#include <systemd/sd-bus.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>

namespace {

constexpr const char* kUnitPrefix = "/org/freedesktop/systemd1/unit";

// One unit's scripted state. It is live, not just input: jobs consume their results and change
// active and result, until a new script replaces the whole set.
struct Unit {
  std::string load = "loaded";
  std::string active = "inactive";
  uint32_t pid = 0;
  std::string pidfile;
  std::string result = "success";
  std::map<std::string, std::deque<std::string>> jobs;
  std::map<std::string, std::string> exec;
};

struct State {
  std::string script_path;
  std::string log_path;
  timespec script_mtime{};
  // Together with the mtime, identifies the script last looked at.
  ino_t script_ino = 0;
  std::map<std::string, Unit> units;
  // Survives script reloads, so job ids and paths stay distinct for the life of the process.
  uint32_t next_job = 1;
};

State g_state;
volatile sig_atomic_t g_stop = 0;

// Brings units up to date with the script file. If the file is missing, the units already loaded
// stay in force.
void LoadScriptIfChanged() {
  struct stat st;
  if (stat(g_state.script_path.c_str(), &st) != 0) return;
  // Tests replace the script by a rename, so a new inode marks a new script even within one tick
  // of the file-time clock.
  if (st.st_ino == g_state.script_ino && st.st_mtim.tv_sec == g_state.script_mtime.tv_sec &&
      st.st_mtim.tv_nsec == g_state.script_mtime.tv_nsec) {
    return;
  }
  // Recorded before parsing, so a malformed script is tried once and then ignored until the file
  // changes again; the old units stay.
  g_state.script_ino = st.st_ino;
  g_state.script_mtime = st.st_mtim;
  std::ifstream in(g_state.script_path);
  nlohmann::json doc = nlohmann::json::parse(in, nullptr, false);
  if (doc.is_discarded()) return;
  // The replacement is total: partly used job lists and states changed by earlier jobs are
  // dropped, even for units the new script repeats.
  g_state.units.clear();
  // Kept in a named variable because items() only refers to its object; before C++23 a temporary
  // here would be destroyed before the loop body ran. The same goes for jobs and exec below.
  const nlohmann::json units = doc.value("units", nlohmann::json::object());
  for (const auto& [name, u] : units.items()) {
    Unit unit;
    unit.load = u.value("load", "loaded");
    unit.active = u.value("active", "inactive");
    unit.pid = u.value("pid", 0u);
    unit.pidfile = u.value("pidfile", "");
    unit.result = u.value("result", "success");
    const nlohmann::json jobs = u.value("jobs", nlohmann::json::object());
    const nlohmann::json exec = u.value("exec", nlohmann::json::object());
    for (const auto& [job, list] : jobs.items()) {
      for (const auto& r : list) unit.jobs[job].push_back(r.get<std::string>());
    }
    for (const auto& [job, cmd] : exec.items()) {
      unit.exec[job] = cmd.get<std::string>();
    }
    g_state.units[name] = std::move(unit);
  }
}

// Opening and closing per line puts the entry in the file before the caller gets its reply, so a
// test can read the log as soon as a call returns.
void Log(const std::string& line) {
  std::ofstream out(g_state.log_path, std::ios::app);
  out << line << "\n";
}

// Checks the script first, so a script replaced before a call already applies to it. The pointer
// is valid only until the next lookup, which may rebuild the map.
Unit* Find(const std::string& name) {
  LoadScriptIfChanged();
  auto it = g_state.units.find(name);
  return it == g_state.units.end() ? nullptr : &it->second;
}

std::string JobName(const char* member) {
  std::string m = member;
  if (m == "StartUnit") return "start";
  if (m == "StopUnit") return "stop";
  if (m == "ReloadUnit") return "reload";
  // RestartUnit is the one other member routed to MethodJob; a new job method needs its own case
  // above.
  return "restart";
}

int EmitRemoved(sd_bus* bus, uint32_t id, const std::string& path, const std::string& unit,
                const std::string& result) {
  return sd_bus_emit_signal(bus, "/org/freedesktop/systemd1", "org.freedesktop.systemd1.Manager",
                            "JobRemoved", "uoss", id, path.c_str(), unit.c_str(), result.c_str());
}

// Handles all four job methods: logs the call, refuses unusable units, picks a scripted result,
// applies its effects, then sends the reply and JobRemoved in the order the script asks for.
int MethodJob(sd_bus_message* m, void*, sd_bus_error* error) {
  const char* name = nullptr;
  const char* mode = nullptr;
  int r = sd_bus_message_read(m, "ss", &name, &mode);
  if (r < 0) return r;
  const char* member = sd_bus_message_get_member(m);
  // Logged before the lookup, so refused calls show up too.
  Log(std::string(member) + " " + name + " " + mode);
  Unit* unit = Find(name);
  if (unit == nullptr || unit->load == "not-found") {
    return sd_bus_error_setf(error, "org.freedesktop.systemd1.NoSuchUnit", "Unit %s not found.",
                             name);
  }
  if (unit->load == "masked") {
    return sd_bus_error_setf(error, "org.freedesktop.systemd1.UnitMasked", "Unit %s is masked.",
                             name);
  }
  const std::string job = JobName(member);
  std::string result = "done";
  // The job's own list goes first and "*" is used once it is empty or absent; each call consumes
  // one entry. With "start": ["canceled", "done"] and "*": ["failed"], four starts give canceled,
  // done, failed and then the default done.
  for (const char* key : {job.c_str(), "*"}) {
    auto it = unit->jobs.find(key);
    if (it != unit->jobs.end() && !it->second.empty()) {
      result = it->second.front();
      it->second.pop_front();
      break;
    }
  }
  const uint32_t id = g_state.next_job++;
  const std::string path = "/org/freedesktop/systemd1/job/" + std::to_string(id);
  bool early = false;
  // Stripped before "failed:" is tested, so the prefixes combine: "early:failed:timeout" sets the
  // unit's Result to "timeout" and reports the job as "failed" ahead of the reply.
  if (result.rfind("early:", 0) == 0) {
    early = true;
    result = result.substr(6);
  }
  if (result.rfind("failed:", 0) == 0) {
    unit->result = result.substr(7);
    result = "failed";
  }
  // Only a successful job runs its command and moves the unit; other results leave active as it
  // was. The command runs synchronously, so no other call is answered until it exits. A non-zero
  // status fails the job but leaves the unit's Result unchanged.
  if (result == "done") {
    if (auto e = unit->exec.find(job); e != unit->exec.end()) {
      if (std::system(e->second.c_str()) != 0) result = "failed";
    }
    if (result == "done") unit->active = job == "stop" ? "inactive" : "active";
  }
  sd_bus* bus = sd_bus_message_get_bus(m);
  // An early signal goes out on the same connection before the reply, so the caller sees the job
  // finish before it knows the job's path.
  if (early && (r = EmitRemoved(bus, id, path, name, result)) < 0) return r;
  if ((r = sd_bus_reply_method_return(m, "o", path.c_str())) < 0) return r;
  if (!early && result != "stall") return EmitRemoved(bus, id, path, name, result);
  return r;
}

int MethodReset(sd_bus_message* m, void*, sd_bus_error* error) {
  const char* name = nullptr;
  int r = sd_bus_message_read(m, "s", &name);
  if (r < 0) return r;
  Log(std::string("ResetFailedUnit ") + name);
  Unit* unit = Find(name);
  if (unit == nullptr) {
    return sd_bus_error_setf(error, "org.freedesktop.systemd1.NoSuchUnit", "Unit %s not found.",
                             name);
  }
  // Only Result is reset; the active state and the remaining job results stay.
  unit->result = "success";
  return sd_bus_reply_method_return(m, "");
}

// Serves the properties of both unit interfaces, telling them apart by name. The type appended
// must match the signature declared in the vtable.
int GetProperty(sd_bus*, const char* path, const char*, const char* property, sd_bus_message* reply,
                void*, sd_bus_error*) {
  char* decoded = nullptr;
  std::string name;
  // Unit paths carry the escaped name: ".../unit/web_2eservice" decodes to "web.service". A path
  // that doesn't decode leaves the name empty. The decoded string is allocated for us and must be
  // freed.
  if (sd_bus_path_decode(path, kUnitPrefix, &decoded) > 0 && decoded != nullptr) {
    name = decoded;
    free(decoded);
  }
  // Unknown units answer as not-found, inactive and without a process, rather than with a D-Bus
  // error.
  Unit fallback;
  fallback.load = "not-found";
  Unit* unit = Find(name);
  if (unit == nullptr) unit = &fallback;
  const std::string prop = property;
  if (prop == "ActiveState") return sd_bus_message_append(reply, "s", unit->active.c_str());
  if (prop == "LoadState") return sd_bus_message_append(reply, "s", unit->load.c_str());
  if (prop == "Result") return sd_bus_message_append(reply, "s", unit->result.c_str());
  // What remains is MainPID. A pidfile overrides the scripted pid and is read on each query, so it
  // follows a process that restarts; a missing or unreadable number gives 0.
  uint32_t pid = unit->pid;
  if (!unit->pidfile.empty()) {
    std::ifstream in(unit->pidfile);
    long v = 0;
    pid = (in >> v) ? static_cast<uint32_t>(v) : 0;
  }
  return sd_bus_message_append(reply, "u", pid);
}

// sd-bus calls these from C: an exception (only an allocation failure here) must end as an error
// code, never unwind through the library.
template <auto F>
struct Guarded;
// Unpacks the handler's parameter list so that Call has the same signature and fits sd-bus's
// callback type; one template covers methods and properties.
template <typename... A, int (*F)(A...)>
struct Guarded<F> {
  static int Call(A... args) noexcept {
    try {
      return F(args...);
    } catch (...) {
      return -ENOMEM;
    }
  }
};

// sd-bus keeps a pointer to the table, so it must outlive the connection. The unprivileged flag
// lets callers without special rights use the methods.
const sd_bus_vtable kManagerVtable[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_METHOD("StartUnit", "ss", "o", Guarded<MethodJob>::Call, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("StopUnit", "ss", "o", Guarded<MethodJob>::Call, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("ReloadUnit", "ss", "o", Guarded<MethodJob>::Call, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("RestartUnit", "ss", "o", Guarded<MethodJob>::Call, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("ResetFailedUnit", "s", "", Guarded<MethodReset>::Call,
                  SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_SIGNAL("JobRemoved", "uoss", 0),
    SD_BUS_VTABLE_END,
};

const sd_bus_vtable kUnitVtable[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_PROPERTY("ActiveState", "s", Guarded<GetProperty>::Call, 0, 0),
    SD_BUS_PROPERTY("LoadState", "s", Guarded<GetProperty>::Call, 0, 0),
    SD_BUS_VTABLE_END,
};

const sd_bus_vtable kServiceVtable[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_PROPERTY("MainPID", "u", Guarded<GetProperty>::Call, 0, 0),
    SD_BUS_PROPERTY("Result", "s", Guarded<GetProperty>::Call, 0, 0),
    SD_BUS_VTABLE_END,
};

// Takes sd-bus's negative errno value and returns the exit status for main.
int Fail(const char* what, int r) {
  std::fprintf(stderr, "fake_systemd: %s: %s\n", what, std::strerror(-r));
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: fake_systemd <bus address> <script> <call log> <ready file>\n");
    return 2;
  }
  g_state.script_path = argv[2];
  g_state.log_path = argv[3];
  // The handler only sets a flag; the loop below does the shutdown outside signal context.
  signal(SIGTERM, [](int) { g_stop = 1; });
  signal(SIGINT, [](int) { g_stop = 1; });
  LoadScriptIfChanged();

  sd_bus* bus = nullptr;
  int r = sd_bus_new(&bus);
  if (r < 0) return Fail("sd_bus_new", r);
  if ((r = sd_bus_set_address(bus, argv[1])) < 0) return Fail("set address", r);
  // Announces that the peer is a message bus, so sd-bus performs the Hello handshake; it must be
  // set before the start.
  if ((r = sd_bus_set_bus_client(bus, 1)) < 0) return Fail("set bus client", r);
  if ((r = sd_bus_start(bus)) < 0) return Fail("connect", r);
  if ((r = sd_bus_add_object_vtable(bus, nullptr, "/org/freedesktop/systemd1",
                                    "org.freedesktop.systemd1.Manager", kManagerVtable, nullptr)) <
      0) {
    return Fail("manager vtable", r);
  }
  // Fallback tables answer for every path below the prefix, so units need no registration and a
  // new script can add some at any time. With no find callback, unknown names reach GetProperty
  // too.
  if ((r = sd_bus_add_fallback_vtable(bus, nullptr, kUnitPrefix, "org.freedesktop.systemd1.Unit",
                                      kUnitVtable, nullptr, nullptr)) < 0 ||
      (r = sd_bus_add_fallback_vtable(bus, nullptr, kUnitPrefix, "org.freedesktop.systemd1.Service",
                                      kServiceVtable, nullptr, nullptr)) < 0) {
    return Fail("unit vtables", r);
  }
  // Requested after the objects exist, so nobody who finds the name meets an empty service.
  if ((r = sd_bus_request_name(bus, "org.freedesktop.systemd1", 0)) < 0) {
    return Fail("request name", r);
  }
  {
    // Written last: the file's existence tells the harness that the name is owned and calls will
    // be answered.
    std::ofstream ready(argv[4]);
    ready << "ready\n";
  }
  while (!g_stop) {
    r = sd_bus_process(bus, nullptr);
    if (r < 0) break;  // the bus went away
    // More messages may be queued, so they are drained before sleeping.
    if (r > 0) continue;
    // The wait is limited to 200000 microseconds, or 0.2 s, so a signal landing just after the
    // loop test is still noticed soon. A signal during the wait makes it fail, which g_stop tells
    // apart from a real error.
    if (sd_bus_wait(bus, 200000) < 0 && !g_stop) break;
  }
  // Sends replies and signals still queued before closing.
  sd_bus_flush_close_unref(bus);
  return 0;
}
