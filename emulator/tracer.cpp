/*
 * Runs a traced program from launch to the exit status velmo-emu returns. start() launches the
 * program and records its first task. run() then loops: next_event() turns each wait status into
 * one EventKind, and dispatch() hands it to an on_* handler that serves it and resumes the task
 * through control_. Port instructions are decoded and carried out on ports_. ioperm and iopl calls
 * are answered by writing a result into the registers and skipping the call. When a run clock is
 * set, clock_calls_ takes over the wait and sees calls, signals and stops first. Handlers return
 * kGoOn to keep looping, or a status that ends the loop; on NoTasks, finish() builds that status
 * from the main task's last wait status.
 */
#include "emulator/tracer.h"

#include "emulator/calls.h"
#include "emulator/run_clock.h"
#include "emulator/clock_calls.h"
#include "emulator/decode.h"
#include "emulator/launch.h"
#include "emulator/options.h"
#include "emulator/proc.h"
#include "emulator/regs.h"
#include "emulator/supervise.h"
#include "emulator/trace_file.h"
#include "toolkit/cli.h"

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>

#include <sys/ptrace.h>
#include <sys/wait.h>
#include <unistd.h>

namespace velmo::emu {

namespace {

bool is_stop_signal(int signal)
{
    // These are the four signals whose default action stops a process. next_event uses them to
    // tell a group stop from other PTRACE_EVENT_STOP stops, and on_signal uses them to decide
    // whether a stop signal is dropped.
    return signal == SIGSTOP || signal == SIGTSTP || signal == SIGTTIN || signal == SIGTTOU;
}

} // namespace

Tracer::Tracer(velmo::sim::Ports &ports, bool show) : ports_(ports), show_(show) {}

// --show: the lines after a write to a GPIO register, when they show
// something else than before it (a write that changes nothing says
// nothing).
void Tracer::show_board()
{
    std::string now = ports_.board().show();
    if (now != shown_) {
        std::fprintf(stderr, "%s\n", now.c_str());
        // The printed text becomes the point of comparison for the next write; start() seeds it,
        // so the first write is compared with the board as launched.
        shown_ = std::move(now);
    }
}

Tracer::~Tracer() = default;

int Tracer::run(const std::vector<std::string> &command)
{
    // A failed launch returns its nonzero status at once, and the loop never runs.
    int status = start(command);
    bool killed = false;
    while (status == kGoOn) {
        const Event event = next_event();
        // The run's clock sees each task stop, and go on (control_.resume).
        // A first stop and an exec's are seen once the task is known by
        // the ID it stops with (on_task_starts, on_exec).
        if (event.kind != EventKind::Exited && event.kind != EventKind::NoTasks &&
            event.kind != EventKind::TaskStarts && event.kind != EventKind::Exec) {
            clock_sees_stop(event.pid);
        }
        status = dispatch(event);
        // This is checked after every event. After end_now(), ending_ makes each pass kill every
        // task known by then, so tasks that appear later are killed too. A kill asked by the
        // supervisor happens only once, since killed stays true.
        if (ending_ || (!killed && Supervisor::one().kills())) {
            killed = true; // its tasks end as the program did: their exits follow
            for (const pid_t pid : tasks_.pids()) {
                kill(pid, SIGKILL);
            }
        }
    }
    // The loop ends only when a handler returns something other than kGoOn; at a normal end that
    // is finish(), reached on NoTasks.
    return status;
}

void Tracer::end_now()
{
    // ending_ is set before the kills. run() then keeps killing tasks that show up later, and
    // finish() answers the resulting SIGKILL with 0.
    ending_ = true;
    for (const pid_t pid : tasks_.pids()) {
        kill(pid, SIGKILL);
    }
}

int Tracer::start(const std::vector<std::string> &command)
{
    // at(0) throws on an empty command, so a command needs at least the program.
    program_ = command.at(0);
    x32_ = kernel_runs_x32();
    control_.set_clock(clock_);
    if (clock_ != nullptr) {
        // ClockCalls exists only with a run clock. Whether clock_calls_ is set is what next_event
        // and the handlers test to route waits, calls and signals through it.
        clock_calls_ = std::make_unique<ClockCalls>(*clock_, program_, tasks_, control_);
    }
    Launched launched;
    if (const int status = launch(command, x32_, launched, clock_ != nullptr, stdio_); status != 0) {
        return status;
    }
    main_ = launched.pid;
    // The board as it stands before the program runs, so --show prints only what the program
    // changes.
    shown_ = ports_.board().show();
    Supervisor::one().supervise(main_);
    tasks_.add_first(main_);
    report_ = std::move(launched.report);
    child_start_ = std::move(launched.start);
    return kGoOn;
}

Tracer::Event Tracer::next_event()
{
    Event e;
    for (;;) {
        int status = 0;
        // With a clock, ClockCalls::wait takes the place of the tracer's own wait.
        const pid_t pid = clock_calls_ ? clock_calls_->wait(&status) : control_.next_stop(&status, true);
        if (pid < 0) {
            if (errno == EINTR) {
                continue;
            }
            e.kind = EventKind::NoTasks; // ECHILD: every task has ended
            return e;
        }
        e.pid = pid;
        e.status = status;
        if (WIFEXITED(status) || WIFSIGNALED(status)) {
            e.kind = EventKind::Exited;
            return e;
        }
        if (!WIFSTOPPED(status)) {
            // A status that is neither an end nor a stop carries nothing to serve and is skipped.
            continue;
        }
        e.signal = WSTOPSIG(status);
        // ptrace puts the PTRACE_EVENT_* number in bits 16 and up of the status, and 0 means a
        // plain signal or syscall stop. For example, status 0x4057f shifted right by 16 gives 4,
        // PTRACE_EVENT_EXEC.
        const unsigned event = static_cast<unsigned>(status) >> 16;
        // A task that Tasks has not yet seen start is at its first stop, whatever the event.
        // group_stop records whether that first stop is a group stop.
        if (!tasks_.started(pid)) {
            e.kind = EventKind::TaskStarts;
            e.group_stop = event == PTRACE_EVENT_STOP && is_stop_signal(e.signal);
            return e;
        }
        unsigned long message = 0;
        switch (event) {
        case PTRACE_EVENT_SECCOMP: e.kind = EventKind::PortCall; return e;
        case PTRACE_EVENT_EXEC:
            e.kind = EventKind::Exec;
            // The event message is the thread ID the task had before execve; if it cannot be read,
            // the current ID is used.
            e.other = ptrace(PTRACE_GETEVENTMSG, pid, nullptr, &message) == 0 ? static_cast<pid_t>(message) : pid;
            return e;
        case PTRACE_EVENT_FORK:
        case PTRACE_EVENT_VFORK:
        case PTRACE_EVENT_CLONE:
            // The message is the new task's ID. If it cannot be read, the stop becomes a Trap and
            // the task is only resumed.
            if (ptrace(PTRACE_GETEVENTMSG, pid, nullptr, &message) == 0) {
                e.kind = EventKind::NewTask;
                e.other = static_cast<pid_t>(message);
            } else {
                e.kind = EventKind::Trap;
            }
            return e;
        case PTRACE_EVENT_STOP: e.kind = is_stop_signal(e.signal) ? EventKind::GroupStop : EventKind::Trap; return e;
        case 0:
            if (e.signal == (SIGTRAP | 0x80)) { // PTRACE_O_TRACESYSGOOD's syscall stop
                e.kind = EventKind::CallEnd;
                return e;
            }
            e.kind = EventKind::Signal;
            if (e.signal == SIGSEGV) {
                siginfo_t info{};
                // A port instruction without access raises SIGSEGV with si_code SI_KERNEL. A
                // SIGSEGV with any other code stays a Signal and is delivered to the task.
                if (ptrace(PTRACE_GETSIGINFO, pid, nullptr, &info) == 0 && info.si_code == SI_KERNEL) {
                    e.kind = EventKind::PortFault;
                }
            }
            return e;
        default: e.kind = EventKind::Trap; return e;
        }
    }
}

int Tracer::dispatch(const Event &e)
{
    switch (e.kind) {
    case EventKind::Exited: on_exited(e); return kGoOn;
    case EventKind::PortCall: return on_port_call(e.pid);
    case EventKind::CallEnd:
        // A call end that ClockCalls holds leaves the task stopped; every other call end is
        // resumed here.
        if (!clock_calls_ || clock_calls_->on_call_end(e.pid) != ClockCalls::Outcome::Held) {
            control_.resume(e.pid, Resume::Continue, 0);
        }
        return kGoOn;
    case EventKind::Exec: return on_exec(e);
    case EventKind::NewTask: on_new_task(e.pid, e.other); return kGoOn;
    case EventKind::TaskStarts: on_task_starts(e); return kGoOn;
    case EventKind::PortFault: return on_port_fault(e.pid);
    case EventKind::Signal: on_signal(e.pid, e.signal); return kGoOn;
    case EventKind::GroupStop:
        // Stopped it stays, as without a tracer, until a SIGCONT; the
        // kernel then reports it again (a Trap).
        control_.resume(e.pid, Resume::Listen, 0);
        return kGoOn;
    case EventKind::Trap: control_.resume(e.pid, Resume::Continue, 0); return kGoOn;
    case EventKind::NoTasks: return finish();
    }
    return kGoOn;
}

void Tracer::on_exited(const Event &e)
{
    tasks_.ended(e.pid);
    if (e.pid == main_) {
        // Only the main task's status counts; if it never arrives, final_status_ stays -1 and
        // finish() reports the program as lost.
        final_status_ = e.status;
    }
    // This runs after every exit, because a held new task whose creator has just ended may now be
    // let go.
    release_orphans();
}

int Tracer::on_port_call(pid_t pid)
{
    // The grants are this task's own; ioperm changes only them.
    velmo::sim::Grants &grants = tasks_.grants(pid);
    __ptrace_syscall_info info{};
    Regs regs;
    if (ptrace(PTRACE_GET_SYSCALL_INFO, pid, reinterpret_cast<void *>(sizeof info), &info) <= 0 ||
        info.op != PTRACE_SYSCALL_INFO_SECCOMP || !regs.fetch(pid)) {
        control_.resume(pid, Resume::Continue, 0); // gone meanwhile
        return kGoOn;
    }
    if (clock_calls_) {
        // ClockCalls sees the call first. Held leaves the task stopped, Resume and Pass continue
        // it, and Probe runs it to the call's end, so a CallEnd event follows. NotMine falls
        // through to the port calls below.
        switch (clock_calls_->on_call(pid, info, regs)) {
        case ClockCalls::Outcome::NotMine: break;
        case ClockCalls::Outcome::Held: return kGoOn;
        case ClockCalls::Outcome::Resume:
        case ClockCalls::Outcome::Pass: control_.resume(pid, Resume::Continue, 0); return kGoOn;
        case ClockCalls::Outcome::Probe: control_.resume(pid, Resume::ToCallEnd, 0); return kGoOn;
        }
    }
    const PortCall call = decode_call(info.arch, info.seccomp.nr, info.seccomp.args, x32_);
    label(pid);
    long result = 0;
    switch (call.kind) {
    // request's answer is negated into the call's return value, which is minus an error number, or
    // 0 on success.
    case PortCall::Kind::Ioperm: result = -ports_.request(grants, call.from, call.num, call.turn_on); break;
    case PortCall::Kind::Iopl:
        // iopl would open every port at once, past the board. A level above
        // 3 is invalid; level 0 asks for nothing; any other is refused as
        // for an unprivileged process.
        result = call.level > 3 ? -EINVAL : call.level == 0 ? 0 : -EPERM;
        // For example, iopl(3) is noted as denied and returns -EPERM, while iopl(0) is noted as
        // granted and returns 0.
        ports_.note("iopl " + std::to_string(call.level) + (result == 0 ? " granted" : " denied"));
        break;
    case PortCall::Kind::Other:
        // A filter of the program's own handed this call to a tracer;
        // without one, the kernel answers ENOSYS.
        result = -ENOSYS;
        break;
    }
    // The call is skipped rather than run, and result becomes its return value in the task's
    // registers.
    regs.skip_syscall(result);
    regs.store(pid);
    // A trace line that could not be written ends the run after the call is answered, but before
    // the task resumes.
    if (trace_failed()) {
        return end_run();
    }
    control_.resume(pid, Resume::Continue, 0);
    return kGoOn;
}

int Tracer::on_exec(const Event &e)
{
    // The task may be known under its old ID, e.other. Tasks moves it to e.pid before the run's
    // clock is told of the stop.
    tasks_.exec(e.pid, e.other);
    clock_sees_stop(e.pid);
    // If the task's registers cannot be read, or the program is 64-bit under a 32-bit build, the
    // whole run ends.
    if (!check_exec(e.pid)) {
        kill_all();
        return velmo::cli::kExitCannotServe;
    }
    // Without this, finish() treats the run as one whose program never started.
    started_ = true;
    if (clock_calls_) {
        clock_calls_->on_exec(e.pid);
    }
    control_.resume(e.pid, Resume::Continue, 0);
    return kGoOn;
}

void Tracer::on_new_task(pid_t creator, pid_t child)
{
    Release child_release = Release::Keep;
    // The child is released as child_release says only when created returns true; the creator is
    // resumed either way.
    if (tasks_.created(creator, child, child_release)) {
        // From here on, trace lines carry a [pid N] label.
        many_tasks_ = true;
        release(child, child_release);
    }
    control_.resume(creator, Resume::Continue, 0);
}

void Tracer::on_task_starts(const Event &e)
{
    many_tasks_ = true;
    // first_stop decides how the task leaves this stop: Listen keeps a group stop stopped, Resume
    // continues it, and Keep leaves it held here.
    const Release how = tasks_.first_stop(e.pid, e.group_stop);
    clock_sees_stop(e.pid);
    release(e.pid, how);
}

void Tracer::clock_sees_stop(pid_t pid)
{
    Task *const task = tasks_.find(pid);
    if (clock_ != nullptr && task != nullptr) {
        // The task's own clock state is handed to the run's clock; a task Tasks does not know is
        // skipped.
        clock_->task_stopped(pid, task->clock);
    }
}

// A task's first stop ends as the stop was: a group stop stays stopped.
void Tracer::release(pid_t pid, Release how)
{
    if (how == Release::Listen) {
        control_.resume(pid, Resume::Listen, 0);
    } else if (how == Release::Resume) {
        control_.resume(pid, Resume::Continue, 0);
    }
}

// A creator killed by SIGKILL in the middle of a fork never reports it:
// the new process, held, would wait for ever. Once its parent is no task
// of this program, it is released with no grants.
void Tracer::release_orphans()
{
    // Tasks picks the held tasks whose creator creator_may_live judges gone, and each is released
    // as returned.
    for (const auto &[pid, how] : tasks_.release_orphans([this](pid_t task) { return !creator_may_live(task); })) {
        release(pid, how);
    }
}

bool Tracer::creator_may_live(pid_t pid) const
{
    if (status_field(pid, "Tgid") != std::to_string(pid)) {
        return true; // a thread: its creator is in its own process, which lives
    }
    const std::string parent = status_field(pid, "PPid");
    // If no PPid can be read, for example because the task has already gone, its creator is taken
    // as ended.
    if (parent.empty()) {
        return false;
    }
    const pid_t ppid = static_cast<pid_t>(std::strtol(parent.c_str(), nullptr, 10));
    if (ppid == getpid()) {
        return tasks_.known(main_); // made with CLONE_PARENT by the program
    }
    // Otherwise the creator lives if it is a task of this program, or if this process traces it.
    return tasks_.known(ppid) || status_field(ppid, "TracerPid") == std::to_string(getpid());
}

int Tracer::on_port_fault(pid_t pid)
{
    const Served served = serve_port_instruction(pid, tasks_.grants(pid));
    if (served == Served::Lost) {
        // Lost means the board access itself failed; ports_.error() gives the reason.
        velmo::cli::say(kProgram.name, "cannot serve " + program_ + ": " + ports_.error());
    }
    // An instruction that cannot be served, or a lost board, ends the run for every task.
    if (served == Served::Unsupported || served == Served::Lost) {
        kill_all();
        return velmo::cli::kExitCannotServe;
    }
    if (trace_failed()) {
        return end_run();
    }
    // Served::Fault hands the SIGSEGV on to the program: the access was refused, or no port
    // instruction was there.
    control_.resume(pid, Resume::Continue, served == Served::Yes ? 0 : SIGSEGV);
    return kGoOn;
}

void Tracer::on_signal(pid_t pid, int signal)
{
    if (clock_calls_) {
        clock_calls_->on_signal(pid, signal);
    }
    // A stop signal is dropped when a SIGCONT is already pending, so the task does not stop after
    // it was told to go on. Every other signal is delivered as it came.
    control_.resume(pid, Resume::Continue, is_stop_signal(signal) && sigcont_pending(pid) ? 0 : signal);
}

int Tracer::finish()
{
    if (!started_) {
        // No exec was reached, so the child's report says why it could not start.
        return report_start_failure(report_.get(), program_);
    }
    if (final_status_ == -1) {
        velmo::cli::say(kProgram.name, "lost track of " + program_);
        return velmo::cli::kExitCannotServe;
    }
    if (ending_ && WIFSIGNALED(final_status_) && WTERMSIG(final_status_) == SIGKILL) {
        return 0; // ended from outside, as asked (end_now): nothing to say of it
    }
    if (WIFSIGNALED(final_status_)) {
        const int n = WTERMSIG(final_status_);
        velmo::cli::say(kProgram.name, program_ + " killed by signal " + std::to_string(n) + " (" + strsignal(n) + ")");
        // This follows the shell's convention: for example, SIGSEGV (11) gives 139.
        return 128 + n;
    }
    return WEXITSTATUS(final_status_);
}

Tracer::Served Tracer::serve_port_instruction(pid_t pid, velmo::sim::Grants &grants)
{
    Regs regs;
    if (!regs.fetch(pid)) {
        return Served::Fault;
    }
    // 15 bytes is the longest x86 instruction.
    std::uint8_t code[15];
    // size may be below 15 where less code could be read, and decode is given only what was read.
    const std::size_t size = read_code(pid, regs.pc(), code, sizeof code);
    const Decoded d = decode(code, size, regs.arch() == Arch::X86_64);
    label(pid);
    switch (d.op) {
    // With no port instruction at pc, ClockCalls may serve a time-stamp read; otherwise the fault
    // is passed on to the task.
    case PortOp::None: return clock_calls_ && clock_calls_->on_tsc(pid, regs, code, size) ? Served::Yes : Served::Fault;
    case PortOp::Unsupported: {
        char pc[32];
        std::snprintf(pc, sizeof pc, "0x%llx", static_cast<unsigned long long>(regs.pc()));
        velmo::cli::say(kProgram.name, program_ + ": unsupported port instruction \"" + d.text + "\" (" +
                                           hex_bytes(code, d.length) + ") at " + pc +
                                           "; only in al,dx / in al,imm8 / out dx,al / out imm8,al are served");
        return Served::Unsupported;
    }
    case PortOp::InAlDx:
    case PortOp::InAlImm: {
        // in al,dx takes its port from dx, and in al,imm8 takes it from the decoded immediate.
        const std::uint16_t port = d.op == PortOp::InAlDx ? regs.dx() : d.port;
        std::uint8_t value = 0;
        const velmo::sim::Access access = ports_.in(grants, port, value);
        // Fault means the task lacks the grant, so its SIGSEGV goes on. Any other failure means
        // the board is lost.
        if (access != velmo::sim::Access::Done) {
            return access == velmo::sim::Access::Fault ? Served::Fault : Served::Lost;
        }
        regs.set_al(value);
        break;
    }
    case PortOp::OutDxAl:
    case PortOp::OutImmAl: {
        const std::uint16_t port = d.op == PortOp::OutDxAl ? regs.dx() : d.port;
        const velmo::sim::Access access = ports_.out(grants, port, regs.al());
        if (access != velmo::sim::Access::Done) {
            return access == velmo::sim::Access::Fault ? Served::Fault : Served::Lost;
        }
        // Only a write to a board register can change the lines that --show prints.
        if (show_ && ports_.board().is_register(port)) {
            show_board();
        }
        break;
    }
    }
    if (clock_ != nullptr) {
        clock_->port_access();
    }
    // Moving pc past the instruction's length makes the instruction look executed, so the task
    // resumes at the next one.
    regs.set_pc(regs.pc() + d.length);
    regs.store(pid);
    return Served::Yes;
}

bool Tracer::check_exec(pid_t pid)
{
    Regs regs;
    if (!regs.fetch(pid)) {
        const int error = errno;
        velmo::cli::say(kProgram.name, program_ + ": cannot read its registers: " + std::strerror(error));
        return false;
    }
    // sizeof(long) < 8 marks a 32-bit build of the tracer, which refuses 64-bit programs.
    if (sizeof(long) < 8 && regs.arch() == Arch::X86_64) {
        velmo::cli::say(kProgram.name, program_ + " is an x86_64 program; this velmo-emu is a 32-bit build and "
                                                  "serves i386 programs only (use the x86_64 build)");
        return false;
    }
    return true;
}

// Trace lines name their task once the program has had more than one:
// "[pid 1234] in 0x50f 0x00", the thread ID, which for a process's first
// thread is its process ID.
void Tracer::label(pid_t pid)
{
    // The label is set again only when the task changes, so repeated accesses from one task keep
    // the current label.
    if (many_tasks_ && pid != labelled_) {
        ports_.set_label("[pid " + std::to_string(pid) + "] ");
        labelled_ = pid;
    }
}

bool Tracer::trace_failed() const
{
    // With no trace file there is nothing to fail.
    return trace_ != nullptr && trace_->failed();
}

int Tracer::end_run()
{
    // end_run is reached only after trace_failed(), so trace_ is set here.
    velmo::cli::say(kProgram.name, trace_->error());
    kill_all();
    return velmo::cli::kExitCannotServe;
}

void Tracer::kill_all()
{
    for (const pid_t pid : tasks_.pids()) {
        kill(pid, SIGKILL);
    }
    // Tasks not met yet are killed as they show up.
    int status = 0;
    for (;;) {
        // This waits for any child, threads included through __WALL, until waitpid fails with
        // ECHILD. Ends are only reaped here.
        const pid_t pid = waitpid(-1, &status, __WALL);
        if (pid < 0) {
            if (errno == EINTR) {
                continue;
            }
            break;
        }
        if (WIFSTOPPED(status)) {
            kill(pid, SIGKILL);
        }
    }
}

} // namespace velmo::emu
