// Stand-ins for the bus services that lie outside the system: the login manager's Inhibit,
// the sync service's GetHardware and the update service's mirror Query. Each call (and the
// release of every inhibitor handed out) is appended to the log as one JSON line, so that a
// test can check what the programs asked for.
//
//   dbus-daemon --config-file=tests/standins/system-bus.conf --address=unix:path=$dir/bus --nofork &
//   bus_standin --address unix:path=$dir/bus --log $dir/calls.log --ready-file $dir/ready &
//
// Log lines:
//   {"service":"login1","method":"Inhibit","args":["shutdown","vantrel","Deploy system","block"],"id":1}
//   {"service":"login1","event":"released","id":1}
//   {"service":"sync","method":"GetHardware","args":[]}
//   {"service":"update","method":"Query","args":["<uri>","<main>","<mirror>"]}
#include <fcntl.h>
#include <signal.h>
#include <sys/epoll.h>
#include <systemd/sd-bus.h>
#include <systemd/sd-event.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "pkg/base/base.h"

namespace {

// Goes to stdout with exit 0 for --help and to stderr with exit 2 after a bad command line. The
// defaults it states are those of Options, so the two change together.
constexpr const char* kUsage =
    "usage: bus_standin --address ADDRESS --log FILE [options]\n"
    "  --address ADDRESS        bus to connect to (e.g. unix:path=/run/dbus/system_bus_socket)\n"
    "  --log FILE               append one JSON line per call and per released inhibitor\n"
    "  --services LIST          comma list of login1, sync, update (default: all three)\n"
    "  --ready-file PATH        created once every service name is owned\n"
    "  --delay-ms N             answer every call after N milliseconds\n"
    "  --inhibit-error NAME     answer Inhibit with the D-Bus error NAME\n"
    "  --hardware-id ID         ID field of the GetHardware reply (default sandbox-hardware-id)\n"
    "  --hardware-error NAME    answer GetHardware with the D-Bus error NAME\n"
    "  --hardware-delay-ms N    answer GetHardware after N milliseconds (other calls at once,\n"
    "                           unless --delay-ms says otherwise)\n"
    "  --query-reply URL        reply of Query (default: the URI it was given)\n"
    "  --query-error NAME       answer Query with the D-Bus error NAME\n";

// Filled by parseArgs at the start of main and only read by the handlers. An empty error name
// means that the call is answered normally.
struct Options {
    std::string address;
    std::string logPath;
    std::set<std::string> services{"login1", "sync", "update"};
    std::string readyFile;
    uint64_t delayMs = 0;
    std::string inhibitError;
    std::string hardwareId = "sandbox-hardware-id";
    std::string hardwareError;
    uint64_t hardwareDelayMs = 0;
    // Tells an empty --query-reply, which is sent as an empty string, from an option not given,
    // which echoes the URI.
    bool queryReplySet = false;
    std::string queryReply;
    std::string queryError;
};

Options gOpts;
int gLogFd = -1;
sd_event* gEvent = nullptr;
// Refused Inhibit calls use up an id as well, so each logged Inhibit has its own.
uint64_t gNextInhibitId = 1;
std::map<int, uint64_t> gInhibitors;  // write end of the pipe -> inhibitor id

// A failed write is reported on stderr only; the call being logged is still answered.
void logLine(const vt::Json& j) {
    std::string line = vt::jsonEncode(j) + "\n";
    // O_APPEND and one write per line keep lines whole when several stand-ins share a log.
    if (write(gLogFd, line.data(), line.size()) < 0) std::perror("bus_standin: write log");
}

// Runs when the caller has let go of its end of the pipe. The entry is erased before the close,
// because a later pipe2 may hand out the same descriptor number for another inhibitor.
int onInhibitorReleased(sd_event_source* s, int fd, uint32_t, void*) {
    auto it = gInhibitors.find(fd);
    if (it != gInhibitors.end()) {
        logLine({{"service", "login1"}, {"event", "released"}, {"id", it->second}});
        gInhibitors.erase(it);
    }
    // A pipe without a reader stays in the error state, so a source left enabled would fire again
    // on each turn of the loop. It is dropped before the close so that the loop does not watch a
    // closed descriptor.
    sd_event_source_disable_unref(s);
    close(fd);
    return 0;
}

// Sends the prepared reply, at once or after `delayMs`.
int sendReplyAfter(sd_bus_message* reply, uint64_t delayMs) {
    // With a null bus, sd-bus sends the message on the connection it was created for.
    if (delayMs == 0) return sd_bus_send(nullptr, reply, nullptr);
    // The callers drop their own reference as soon as this function returns, so the timer needs
    // one of its own; fire releases it after sending.
    sd_bus_message_ref(reply);
    auto fire = [](sd_event_source* s, uint64_t, void* data) -> int {
        auto* m = static_cast<sd_bus_message*>(data);
        int r = sd_bus_send(nullptr, m, nullptr);
        // The method handler returned long ago, so there is no one to hand the error to and it is
        // only printed.
        if (r < 0) std::fprintf(stderr, "bus_standin: send: %s\n", std::strerror(-r));
        sd_bus_message_unref(m);
        sd_event_source_disable_unref(s);
        return 0;
    };
    // The timer counts microseconds: --delay-ms 250 gives 250000. Accuracy 0 selects sd-event's
    // default slack, so the reply may go out somewhat later than asked. Waiting in the loop rather
    // than sleeping keeps other calls served meanwhile.
    return sd_event_add_time_relative(gEvent, nullptr, CLOCK_MONOTONIC, delayMs * 1000, 0, fire, reply);
}

// Sends the prepared reply, at once or after --delay-ms.
int sendReply(sd_bus_message* reply) { return sendReplyAfter(reply, gOpts.delayMs); }

// Returns 1 once the error reply is sent or scheduled, which tells sd-bus that the call is dealt
// with. A negative result makes sd-bus answer with that errno instead.
int replyError(sd_bus_message* call, const std::string& name, uint64_t delayMs) {
    sd_bus_message* reply = nullptr;
    int r = sd_bus_message_new_method_errorf(call, &reply, name.c_str(), "stand-in refuses the call");
    if (r < 0) return r;
    r = sendReplyAfter(reply, delayMs);
    sd_bus_message_unref(reply);
    return r < 0 ? r : 1;
}

// Logs the call before deciding on the answer, so a refused one appears in the log too, with an id
// for which no released line follows.
int onInhibit(sd_bus_message* call, void*, sd_bus_error*) {
    const char *what, *who, *why, *mode;
    int r = sd_bus_message_read(call, "ssss", &what, &who, &why, &mode);
    if (r < 0) return r;
    uint64_t id = gNextInhibitId++;
    logLine({{"service", "login1"}, {"method", "Inhibit"}, {"args", {what, who, why, mode}}, {"id", id}});
    if (!gOpts.inhibitError.empty()) return replyError(call, gOpts.inhibitError, gOpts.delayMs);

    // The inhibition lasts while the caller keeps its end open; ours tells when it lets go.
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) < 0) return -errno;
    sd_bus_message* reply = nullptr;
    r = sd_bus_message_new_method_return(call, &reply);
    if (r >= 0) r = sd_bus_message_append(reply, "h", fds[0]);
    // The message holds its own duplicate of the read end. This copy has to go, or the pipe would
    // keep a reader in this process and the release would never be noticed.
    close(fds[0]);
    if (r >= 0) r = sendReply(reply);
    sd_bus_message_unref(reply);
    // Nothing is registered yet at this point, so closing the write end is all the cleanup needed.
    if (r < 0) {
        close(fds[1]);
        return r;
    }
    gInhibitors[fds[1]] = id;
    // EPOLLERR on the write end is reported once the last read end is closed.
    r = sd_event_add_io(gEvent, nullptr, fds[1], 0, onInhibitorReleased, nullptr);
    // The reply is already sent or scheduled, so a failed watch cannot become an error reply; the
    // inhibitor stays valid for the caller, but its release is not logged.
    if (r < 0) std::fprintf(stderr, "bus_standin: watch inhibitor: %s\n", std::strerror(-r));
    return 1;
}

int onGetHardware(sd_bus_message* call, void*, sd_bus_error*) {
    logLine({{"service", "sync"}, {"method", "GetHardware"}, {"args", vt::Json::array()}});
    // The specific delay wins over the general one: with --delay-ms 100 and --hardware-delay-ms
    // 2000 this call takes 2 s and the others 0.1 s. A value of 0 counts as not given. Error
    // replies wait just as long.
    uint64_t delay = gOpts.hardwareDelayMs ? gOpts.hardwareDelayMs : gOpts.delayMs;
    if (!gOpts.hardwareError.empty()) return replyError(call, gOpts.hardwareError, delay);
    sd_bus_message* reply = nullptr;
    int r = sd_bus_message_new_method_return(call, &reply);
    // The arguments are variadic and unchecked, so their number and width must follow the
    // signature: five strings, a boolean, two 64-bit integers, two strings, then twelve strings in
    // the inner struct. The int64_t casts matter twice, since 8 << 30 is 8589934592 and does not
    // fit in an int.
    if (r >= 0)
        r = sd_bus_message_append(reply, "(sssssbxxss(ssssssssssss))", gOpts.hardwareId.c_str(), "sandbox",
                                  "root", "Orvane", "Sandbox CPU", 0, int64_t{8} << 30, int64_t{64} << 30,
                                  "eth0", "vda", "Sandbox", "1.0", "2026-01-01", "Board", "B-0", "Sandbox",
                                  "1", "Machine", "Family", "P-0", "00000000-0000-0000-0000-000000000000",
                                  "1");
    if (r >= 0) r = sendReplyAfter(reply, delay);
    sd_bus_message_unref(reply);
    return r < 0 ? r : 1;
}

int onQuery(sd_bus_message* call, void*, sd_bus_error*) {
    const char *uri, *mainSource, *mirrorSource;
    int r = sd_bus_message_read(call, "sss", &uri, &mainSource, &mirrorSource);
    if (r < 0) return r;
    logLine({{"service", "update"}, {"method", "Query"}, {"args", {uri, mainSource, mirrorSource}}});
    if (!gOpts.queryError.empty()) return replyError(call, gOpts.queryError, gOpts.delayMs);
    // Without --query-reply the caller gets its own URI back, as if no mirror had been chosen.
    std::string answer = gOpts.queryReplySet ? gOpts.queryReply : std::string(uri);
    sd_bus_message* reply = nullptr;
    r = sd_bus_message_new_method_return(call, &reply);
    if (r >= 0) r = sd_bus_message_append(reply, "s", answer.c_str());
    if (r >= 0) r = sendReply(reply);
    sd_bus_message_unref(reply);
    return r < 0 ? r : 1;
}

// In these tables sd-bus compares a call's arguments with the input signature before it runs the
// handler, so the handlers' reads must use the same one. The unprivileged flag admits callers that
// are not root.
const sd_bus_vtable kLoginVtable[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_METHOD("Inhibit", "ssss", "h", onInhibit, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_VTABLE_END,
};
const sd_bus_vtable kSyncVtable[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_METHOD("GetHardware", "", "(sssssbxxss(ssssssssssss))", onGetHardware, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_VTABLE_END,
};
const sd_bus_vtable kUpdateVtable[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_METHOD("Query", "sss", "s", onQuery, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_VTABLE_END,
};

// Ties a key of --services to the bus name to own and to the object path and interface under which
// the vtable is served.
struct Service {
    const char* key;
    const char* name;
    const char* path;
    const char* interface;
    const sd_bus_vtable* vtable;
};

// The keys must agree with the names parseArgs accepts and with the default set in Options; main
// silently passes over an entry whose key is not in the set.
const Service kServices[] = {
    {"login1", "org.freedesktop.login1", "/org/freedesktop/login1", "org.freedesktop.login1.Manager",
     kLoginVtable},
    {"sync", "com.orvane.sync.Helper", "/com/orvane/sync/Helper", "com.orvane.sync.Helper", kSyncVtable},
    {"update", "org.orvane.ypq.Karsto1.Routelle", "/org/orvane/ypq/Karsto1/Routelle",
     "org.orvane.ypq.Karsto1.Routelle", kUpdateVtable},
};

// Exits with 2, whereas failures after parsing end with 1 through fail. As it never returns,
// parseArgs needs no error result.
[[noreturn]] void usage(const std::string& problem) {
    if (!problem.empty()) std::fprintf(stderr, "bus_standin: %s\n", problem.c_str());
    std::fputs(kUsage, stderr);
    std::exit(2);
}

// Apart from --help and -h, each option takes the next argument as its value, even one that starts
// with dashes. When an option is repeated, the last value counts.
Options parseArgs(int argc, char** argv) {
    Options o;
    for (int i = 1; i < argc; i++) {
        std::string a = argv[i];
        if (a == "--help" || a == "-h") {
            std::fputs(kUsage, stdout);
            std::exit(0);
        }
        if (i + 1 >= argc) usage("missing value for " + a);
        std::string v = argv[++i];
        if (a == "--address") o.address = v;
        else if (a == "--log") o.logPath = v;
        else if (a == "--ready-file") o.readyFile = v;
        else if (a == "--inhibit-error") o.inhibitError = v;
        else if (a == "--hardware-id") o.hardwareId = v;
        else if (a == "--hardware-error") o.hardwareError = v;
        else if (a == "--query-error") o.queryError = v;
        else if (a == "--query-reply") {
            o.queryReply = v;
            o.queryReplySet = true;
        } else if (a == "--delay-ms" || a == "--hardware-delay-ms") {
            char* end = nullptr;
            uint64_t ms = std::strtoull(v.c_str(), &end, 10);
            // The end pointer catches trailing text such as 12x. The empty value needs its own
            // test, because there the end pointer already stands on the terminator.
            if (v.empty() || *end != '\0') usage("invalid " + a + " " + v);
            (a == "--delay-ms" ? o.delayMs : o.hardwareDelayMs) = ms;
        } else if (a == "--services") {
            // The list replaces the default set rather than adding to it.
            o.services.clear();
            size_t start = 0;
            // For login1,sync the first comma is at 6, so login1 is taken and start becomes 7; no
            // comma follows, so sync is the rest and the loop ends. Allowing start to equal the
            // size lets a trailing comma yield an empty name, which is refused.
            while (start <= v.size()) {
                size_t comma = v.find(',', start);
                std::string s = v.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
                if (s != "login1" && s != "sync" && s != "update") usage("unknown service " + s);
                o.services.insert(s);
                if (comma == std::string::npos) break;
                start = comma + 1;
            }
        } else {
            usage("unknown option " + a);
        }
    }
    if (o.address.empty()) usage("--address is required");
    if (o.logPath.empty()) usage("--log is required");
    return o;
}

// Takes a negative errno as the sd-bus and sd-event calls return it, which is why failures of open
// are passed as -errno. The result is main's exit status.
int fail(const char* what, int r) {
    std::fprintf(stderr, "bus_standin: %s: %s\n", what, std::strerror(-r));
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    gOpts = parseArgs(argc, argv);
    gLogFd = open(gOpts.logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (gLogFd < 0) return fail("open log", -errno);

    int r = sd_event_default(&gEvent);
    if (r < 0) return fail("event loop", r);
    // Declared before busOwner and therefore destroyed after it, so the bus is flushed and closed
    // while the loop still exists.
    std::unique_ptr<sd_event, decltype(&sd_event_unref)> eventOwner(gEvent, sd_event_unref);
    sigset_t mask;
    sigemptyset(&mask);
    sigaddset(&mask, SIGTERM);
    sigaddset(&mask, SIGINT);
    // sd-event receives signals through a descriptor, which works only while their normal delivery
    // is blocked. The null handlers below make either signal end the loop with code 0.
    sigprocmask(SIG_BLOCK, &mask, nullptr);
    sd_event_add_signal(gEvent, nullptr, SIGTERM, nullptr, nullptr);
    sd_event_add_signal(gEvent, nullptr, SIGINT, nullptr, nullptr);

    sd_bus* rawBus = nullptr;
    if ((r = sd_bus_new(&rawBus)) < 0) return fail("bus", r);
    std::unique_ptr<sd_bus, decltype(&sd_bus_flush_close_unref)> busOwner(rawBus, sd_bus_flush_close_unref);
    sd_bus* bus = rawBus;
    if ((r = sd_bus_set_address(bus, gOpts.address.c_str())) < 0) return fail("bus address", r);
    sd_bus_set_bus_client(bus, 1);
    // Descriptor passing is agreed while the connection is being set up, so it is requested before
    // the start; Inhibit cannot hand out its pipe end without it.
    sd_bus_negotiate_fds(bus, 1);
    if ((r = sd_bus_start(bus)) < 0) return fail("connect", r);
    if ((r = sd_bus_attach_event(bus, gEvent, SD_EVENT_PRIORITY_NORMAL)) < 0) return fail("attach", r);

    for (const Service& s : kServices) {
        if (!gOpts.services.contains(s.key)) continue;
        // The object is in place before the name is requested, so a caller that finds the name
        // also finds the method.
        if ((r = sd_bus_add_object_vtable(bus, nullptr, s.path, s.interface, s.vtable, nullptr)) < 0)
            return fail("add object", r);
        // Without flags the request does not queue behind another owner but fails, so success
        // means that the name is held.
        if ((r = sd_bus_request_name(bus, s.name, 0)) < 0) return fail(s.name, r);
    }
    // Comes after the last name is owned, so a test that waits for this file can call at once;
    // such calls wait on the connection until the loop below reads them.
    if (!gOpts.readyFile.empty()) {
        int fd = open(gOpts.readyFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (fd < 0) return fail("ready file", -errno);
        close(fd);
    }
    // Inhibitors still held when the loop ends get no released line.
    r = sd_event_loop(gEvent);
    return r < 0 ? fail("event loop", r) : 0;
}
