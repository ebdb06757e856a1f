// velmod: the board's keeper. It alone holds port access and serves the
// board to its clients over a Unix socket; see velmod.8 and docs/velmod.md.
#include "toolkit/cli.h"
#include "toolkit/fd.h"
#include "toolkit/io.h"
#include "velmod/config.h"
#include "velmod/keeper.h"
#include "velmod/record.h"
#include "velmod/server.h"

#include "library/velmod_client.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include <grp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

using velmo::cli::kExitFailed;
using velmo::cli::kExitOk;
using velmo::cli::kExitUsage;
using velmo::cli::Usage;
using velmo::toolkit::UniqueFd;

const char kUsage[] = "Usage: velmod [--config FILE] [--socket PATH] [--group GROUP] [--record FILE]\n"
                      "Hold the Velmo board's ports and serve its lines to the programs of a group.\n"
                      "\n"
                      "  --config FILE   the lines' directions and levels at start, their safe levels,\n"
                      "                  the base and the sampling rate (/etc/velmo/velmod.conf)\n"
                      "  --socket PATH   the socket to serve on (/run/velmo/gpio.sock); under systemd's\n"
                      "                  socket activation, the socket it hands over\n"
                      "  --group GROUP   the group whose members may connect (velmo-gpio)\n"
                      "  --record FILE   write every port access, with its time in microseconds, as\n"
                      "                  velmo-emu --trace-time writes a trace\n"
                      "  --help, --version\n"
                      "\n"
                      "Runs until SIGTERM, SIGINT or SIGHUP, then drives each line with a safe level\n"
                      "to it. Exit status: 0 stopped, 1 it could not serve (the message says why),\n"
                      "2 bad arguments or configuration.\n";

const velmo::cli::Program kProgram{"velmod", kUsage, kExitUsage};

struct Options {
    std::string config = "/etc/velmo/velmod.conf";
    bool config_named = false;
    std::string socket = VELMOD_DEFAULT_SOCKET;
    std::string group = "velmo-gpio";
    std::string record;
};

void say(const std::string &message)
{
    velmo::cli::say("velmod", message);
}

// The socket systemd handed over (LISTEN_FDS), or an invalid descriptor.
UniqueFd activated_socket()
{
    const char *pid = std::getenv("LISTEN_PID");
    const char *fds = std::getenv("LISTEN_FDS");
    if (pid == nullptr || fds == nullptr || std::atol(pid) != static_cast<long>(getpid()) || std::atoi(fds) < 1) {
        return UniqueFd();
    }
    // Cleared so that any program velmod starts does not take the handed-over descriptor for its
    // own.
    unsetenv("LISTEN_PID");
    unsetenv("LISTEN_FDS");
    unsetenv("LISTEN_FDNAMES");
    int type = 0;
    socklen_t size = sizeof type;
    // Descriptor 3 must be a stream socket, as make_socket would make. Anything else, or a failing
    // getsockopt, falls back to making the socket at --socket.
    if (getsockopt(3, SOL_SOCKET, SO_TYPE, &type, &size) != 0 || type != SOCK_STREAM) {
        return UniqueFd();
    }
    // Marked close-on-exec like the sockets made with SOCK_CLOEXEC, so the descriptor does not
    // outlive an exec.
    fcntl(3, F_SETFD, FD_CLOEXEC);
    return UniqueFd(3);
}

// The group's number: a name, or a number.
bool group_id(const std::string &group, gid_t &gid)
{
    // The name is looked up first, so a group whose name is all digits resolves by name. Only then
    // is the text read as a number of at most nine digits, so std::stoul cannot throw. For
    // example, "1001" with no such group name gives gid 1001, while "" or "12a" gives false.
    if (const struct group *g = getgrnam(group.c_str()); g != nullptr) {
        gid = g->gr_gid;
        return true;
    }
    if (!group.empty() && group.find_first_not_of("0123456789") == std::string::npos && group.size() < 10) {
        gid = static_cast<gid_t>(std::stoul(group));
        return true;
    }
    return false;
}

// Makes the socket at path, mode 0660, group gid. Nothing that is there is
// removed but a socket nobody serves any more (a velmod that was killed).
UniqueFd make_socket(const std::string &path, gid_t gid, std::string &why)
{
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // sun_path needs room for the terminating NUL as well, hence >=. With Linux's 108-byte
    // sun_path, a 107-byte path is the longest accepted.
    if (path.size() >= sizeof address.sun_path) {
        why = path + ": too long for a socket's path";
        return UniqueFd();
    }
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    struct stat st {};
    // lstat, not stat, so a symbolic link at path is refused as "not a socket" instead of being
    // followed.
    if (lstat(path.c_str(), &st) == 0) {
        if (!S_ISSOCK(st.st_mode)) {
            why = path + ": " + (S_ISREG(st.st_mode) ? "is a regular file" : velmo::toolkit::file_kind(st.st_mode)) +
                  ", not a socket: velmod removes nothing but a socket of its own";
            return UniqueFd();
        }
        // A connection that succeeds means a live server owns the socket. ECONNREFUSED means the
        // file is left but nothing listens, and only then is it unlinked. Any other error, such as
        // EACCES, stops here and removes nothing.
        UniqueFd probe(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
        if (connect(probe.get(), reinterpret_cast<const sockaddr *>(&address), sizeof address) == 0) {
            why = path + ": another velmod serves it";
            return UniqueFd();
        }
        if (errno != ECONNREFUSED) {
            why = path + ": " + std::strerror(errno);
            return UniqueFd();
        }
        unlink(path.c_str()); // a socket nobody listens on
    }
    // The folder is everything before the last '/': "/run/velmo/gpio.sock" gives "/run/velmo" and
    // a bare name gives ".". "/x" gives "" and skips mkdir. Only the last folder is made, mode
    // 0755, so a missing parent fails with ENOENT.
    const std::string folder = path.find('/') == std::string::npos ? "." : path.substr(0, path.rfind('/'));
    if (!folder.empty() && mkdir(folder.c_str(), 0755) != 0 && errno != EEXIST) {
        why = folder + ": " + std::strerror(errno);
        return UniqueFd();
    }
    // Made under a name of its own, given its group and mode, and only
    // then renamed to path: a client never finds it at path before its
    // group may use it.
    const std::string made = path + ".new." + std::to_string(getpid());
    sockaddr_un made_address{};
    made_address.sun_family = AF_UNIX;
    if (made.size() >= sizeof made_address.sun_path) {
        why = path + ": too long for a socket's path";
        return UniqueFd();
    }
    std::memcpy(made_address.sun_path, made.c_str(), made.size() + 1);
    // A leftover with this pid's temporary name would make bind fail with EADDRINUSE, so it goes
    // first.
    unlink(made.c_str());
    UniqueFd fd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    const mode_t old = umask(0177); // 0600 from the start, 0660 once its group is set
    const bool bound =
        fd && bind(fd.get(), reinterpret_cast<const sockaddr *>(&made_address), sizeof made_address) == 0;
    // The umask is process-wide, so it is put back right after bind and later files are
    // unaffected.
    umask(old);
    if (!bound) {
        why = path + ": " + std::strerror(errno);
        return UniqueFd();
    }
    // On any failure here the temporary name is unlinked, and path stays absent or as it was. A
    // listen backlog of 64 bounds connections waiting for accept_clients.
    if (chown(made.c_str(), static_cast<uid_t>(-1), gid) != 0 || chmod(made.c_str(), 0660) != 0 ||
        listen(fd.get(), 64) != 0 || rename(made.c_str(), path.c_str()) != 0) {
        why = path + ": " + std::strerror(errno);
        unlink(made.c_str());
        return UniqueFd();
    }
    return fd;
}

Options parse(int argc, char **argv)
{
    Options o;
    velmo::cli::Words words(argc, argv);
    // Each pass consumes one option with its value, or throws Usage. --help and --version end the
    // program with kExitOk wherever they stand.
    while (!words.empty()) {
        if (velmo::cli::help_or_version(kProgram, words, stdout)) {
            std::exit(kExitOk);
        }
        if (words.value("--config", o.config)) {
            o.config_named = true;
        } else if (!words.value("--socket", o.socket) && !words.value("--group", o.group) &&
                   !words.value("--record", o.record)) {
            // Any word that is not a known option is an unexpected argument. An option-like word
            // goes to unknown_option first.
            if (words.is_option()) {
                words.unknown_option();
            }
            throw Usage{"unexpected argument '" + words.peek() + "'"};
        }
    }
    if (o.socket.empty() || o.group.empty() || o.config.empty() || (o.record.empty() && false)) {
        throw Usage{"an empty path or group"};
    }
    return o;
}

int serve(const Options &o)
{
    velmo::velmod::Config config;
    std::string why;
    // An unreadable configuration counts as bad configuration and exits with kExitUsage, the
    // status the usage text gives for it, not kExitFailed.
    if (!velmo::velmod::read_config(o.config, o.config_named, config, why)) {
        say(why);
        return kExitUsage;
    }
    // velmod is the one that holds the ports: its library never asks a
    // velmod for them, not even itself.
    setenv("VELMO_BROKER", "", 1);
    // The record opens before Keeper::start, so the port accesses of start are recorded too, timed
    // from this moment.
    if (!o.record.empty() && !velmo::velmod::start_record(o.record, why)) {
        say("--record " + why);
        return kExitFailed;
    }
    UniqueFd listener = activated_socket();
    // made is true when velmod bound the socket itself. Only then is a group needed, and only then
    // is the file unlinked on the way out; a handed-over socket's file is left in place.
    const bool made = !listener;
    if (made) {
        gid_t gid = 0;
        if (!group_id(o.group, gid)) {
            say("no group '" + o.group + "' (the velmod package makes velmo-gpio; --group names another)");
            return kExitFailed;
        }
        listener = make_socket(o.socket, gid, why);
        if (!listener) {
            say(why);
            return kExitFailed;
        }
    }
    velmo::velmod::Keeper keeper(config);
    if (!keeper.start(why)) {
        say(why);
        // A socket made for a board that cannot start is unlinked again, so no file stays at path
        // for a velmod that does not serve.
        if (made) {
            unlink(o.socket.c_str());
        }
        return kExitFailed;
    }
    say("serves the board at 0x" +
        [&] {
            char text[8];
            // The base is printed in hexadecimal; for example, base 0x538 reads "serves the board
            // at 0x538". text has room for seven digits and the NUL.
            std::snprintf(text, sizeof text, "%x", static_cast<unsigned int>(config.base));
            return std::string(text);
        }() +
        (made ? " on " + o.socket : " on the socket systemd handed over"));
    // run returns 0 on a stop signal and 1 when its setup or poll fails. In both cases
    // keeper.stop() then drives the safe levels before the socket file goes and the record closes.
    velmo::velmod::Server server(keeper, std::move(listener), config.rate);
    const int status = server.run();
    keeper.stop();
    if (made) {
        unlink(o.socket.c_str());
    }
    // A record that failed turns an otherwise clean stop into kExitFailed. why is not printed
    // here.
    if (!velmo::velmod::end_record(why)) {
        return kExitFailed;
    }
    return status;
}

} // namespace

int main(int argc, char **argv)
{
    if (const int status = velmo::cli::start_tool(kProgram.name); status != kExitOk) {
        return status;
    }
    try {
        return serve(parse(argc, argv));
    } catch (const Usage &usage) {
        // Usage thrown by parse or by serve ends in refuse, which receives kProgram with its
        // kExitUsage.
        return velmo::cli::refuse(kProgram, usage, stderr);
    }
}
