/*
 * Serves velmod's text requests. Keeper holds the configuration and one holder Peer per line,
 * where id 0 marks a free line. start applies the configured levels and directions and sets the
 * library's BaseAddress, which each port access below uses. handle splits a request and picks
 * line_operation, port_operation, info or watch by verb and word count. Each change that would
 * alter a line held by another peer is refused through held_by_other. gone and stop free holdings
 * and drive lines to their safe levels.
 */
#include "velmod/keeper.h"

#include "library/VELMOGPIOLib.h"
#include "library/velmogpio_rules.h"
#include "toolkit/cli.h"

#include <cstdio>
#include <vector>

namespace velmo::velmod {

namespace {

void log(const std::string &message)
{
    velmo::cli::say("velmod", message);
}

std::string err(const std::string &text)
{
    // Code 0 marks velmod's own refusals; refusals that mirror the library carry its codes
    // instead.
    return "err 0 " + text;
}

// A request velmod cannot read: a client that sends too many in a row
// is ended.
Answer bad_request(const std::string &text)
{
    // Only this helper sets the fourth field of an Answer.
    return {err(text), 0, false, true};
}

std::string last_error()
{
    char *text = nullptr;
    KVNGetLastError(&text);
    return text;
}

// A word of a request as a message may quote it: printable, at most 32.
std::string quoted(const std::string &word)
{
    std::string out;
    // Non-printable bytes become '?', and the word is cut at 32 characters and marked "...", so a
    // client's bytes cannot break a log or answer line.
    for (char c : word.substr(0, 32)) {
        out += (c >= 0x20 && c < 0x7f) ? c : '?';
    }
    return "'" + out + (word.size() > 32 ? "...'" : "'");
}

// A decimal number from 0 to hi, as the library's client writes it: 0 or
// digits without a leading zero. -1 when it is not one.
long long number(const std::string &text, long long hi)
{
    // At most ten digits, and "007" and "" are refused. Ten digits fit in a long long before the
    // hi check.
    if (text.empty() || text.size() > 10 || (text.size() > 1 && text[0] == '0')) {
        return -1;
    }
    long long value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') {
            return -1;
        }
        value = value * 10 + (c - '0');
    }
    return value <= hi ? value : -1;
}

// A port or byte as the client writes it: 0x and lower-case hex digits.
long long hex(const std::string &text, long long hi)
{
    // "0x" followed by one to eight lower-case digits: "0x500" gives 1280, and "0xFF" is refused.
    if (text.size() < 3 || text.size() > 10 || text.compare(0, 2, "0x") != 0) {
        return -1;
    }
    long long value = 0;
    for (std::size_t i = 2; i < text.size(); ++i) {
        const char c = text[i];
        const int digit = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
        if (digit < 0) {
            return -1;
        }
        value = value * 16 + digit;
    }
    return value <= hi ? value : -1;
}

std::string hex_text(unsigned int value)
{
    char text[16];
    std::snprintf(text, sizeof text, "0x%x", value);
    return text;
}

std::vector<std::string> split(const std::string &line)
{
    std::vector<std::string> words;
    std::size_t at = 0;
    // Words are split on single spaces, so "a  b" gives {"a", "", "b"}. An empty request gives one
    // empty word, so handle's w[0] exists. At most eight words are kept.
    while (at <= line.size() && words.size() < 8) {
        const std::size_t space = line.find(' ', at);
        words.push_back(line.substr(at, space == std::string::npos ? std::string::npos : space - at));
        if (space == std::string::npos) {
            break;
        }
        at = space + 1;
    }
    return words;
}

unsigned int direction_word()
{
    unsigned int d1 = 0;
    unsigned int d2 = 0;
    velmo::gpio::read_directions(&d1, &d2);
    // line_bits gathers both banks' direction bits into one bit per line. The shift puts line n at
    // bit n and leaves bit 0 unused.
    return velmo::gpio::line_bits(d1, d2) << 1; // bit n for line n
}

} // namespace

std::string Keeper::who(const Peer &peer)
{
    return "pid " + std::to_string(peer.pid) + " (" + peer.name + ")";
}

std::string Keeper::map_text() const
{
    std::string text;
    for (int i = 0; i < 8; ++i) {
        text += (i == 0 ? "" : ",") + std::to_string(i < 4 ? GPIO1_pos[i] : GPIO2_pos[i - 4]);
    }
    return text;
}

std::string Keeper::check_board(const std::string &base, const std::string &map) const
{
    // A malformed base gives -1 and so also mismatches. The quotes are taken off what quoted
    // returns to embed it in the sentence.
    if (hex(base, 0xffffffffLL) != config_.base) {
        return "velmod serves the board at " + hex_text(static_cast<unsigned int>(config_.base)) + ", not " +
               quoted(base).substr(1, quoted(base).size() - 2) + ".";
    }
    if (map != map_text()) {
        return "velmod's line map is " + map_text() + ", not " + quoted(map).substr(1, quoted(map).size() - 2) + ".";
    }
    return "";
}

bool Keeper::start(std::string &why)
{
    BaseAddress = config_.base;
    int level = 0;
    if (VelmoGPIOInputBit(1, &level) != 0) {
        why = last_error();
        return false;
    }
    // Levels first, then directions: an output starts at its level. Each
    // bank's levels in one write, so that a latch set for one line is not
    // read back from an input's pin by the drive of the next.
    for (int bank = 1; bank <= 2; ++bank) {
        const int port = BaseAddress + (bank == 1 ? VELMOGPIO_BANK1_DATA : VELMOGPIO_BANK2_DATA);
        bool any = false;
        unsigned int value = 0;
        for (int line = bank * 4 - 3; line <= bank * 4; ++line) {
            const LineSetting &s = config_.lines[line];
            if (!s.named || s.level < 0) {
                continue;
            }
            // The register is read once, and only when a line of that bank has a start level, so a
            // bank with none is never written.
            if (!any) {
                value = ReadIO(port);
                any = true;
            }
            const unsigned int bit = VELMOGPIO_BIT(VELMOGPIO_LINE_POS(line));
            value = s.level != 0 ? (value | bit) : (value & ~bit);
        }
        if (any) {
            WriteIO(port, static_cast<unsigned char>(value & 0xffu));
        }
    }
    int lines[VELMOGPIO_LINES] = {};
    bool inputs[VELMOGPIO_LINES] = {};
    int count = 0;
    for (int line = 1; line <= VELMOGPIO_LINES; ++line) {
        if (config_.lines[line].named) {
            lines[count] = line;
            inputs[count++] = config_.lines[line].input;
        }
    }
    // The directions of all named lines are set in one call, after their levels.
    if (count > 0 && velmo::gpio::config_lines(lines, inputs, count) != 0) {
        why = last_error();
        return false;
    }
    return true;
}

Answer Keeper::handle(const Peer &peer, const std::string &request)
{
    // The verb is chosen first and then the exact word count. A known verb with the wrong count is
    // "malformed"; an unknown verb is "unknown".
    const std::vector<std::string> w = split(request);
    const std::string &verb = w[0];
    if (verb == "hello" && w.size() == 2) {
        if (w[1] != "1") {
            // A protocol other than 1 is refused with the third field set.
            return {err("velmod speaks protocol 1, not " + quoted(w[1]) + "."), 0, true};
        }
        return {"ok velmod 1", 0, false};
    }
    if ((verb == "config" || verb == "get" || verb == "claim" || verb == "release") && w.size() == 4) {
        return line_operation(peer, verb, w.data(), w.size());
    }
    if (verb == "set" && w.size() == 5) {
        return line_operation(peer, verb, w.data(), w.size());
    }
    if ((verb == "in" && w.size() == 2) || (verb == "out" && w.size() == 3)) {
        return port_operation(peer, verb, w.data(), w.size());
    }
    if (verb == "info" && w.size() == 1) {
        return info();
    }
    if (verb == "watch" && w.size() == 2) {
        return watch(w[1]);
    }
    static const char *const kVerbs[] = {"hello", "config", "get",     "set",  "in",
                                         "out",   "claim",  "release", "info", "watch"};
    for (const char *known : kVerbs) {
        if (verb == known) {
            return bad_request("malformed request " + quoted(request) + " (docs/velmod.md).");
        }
    }
    return bad_request("unknown request " + quoted(verb) + ".");
}

Answer Keeper::line_operation(const Peer &peer, const std::string &verb, const std::string *w, std::size_t n)
{
    if (const std::string refusal = check_board(w[1], w[2]); !refusal.empty()) {
        return {err(refusal), 0, false};
    }
    if (verb == "config") {
        // Up to 0xffffffff is accepted here, so that a word above 255 reaches the library, which
        // refuses it with its own code.
        const long long word = number(w[3], 0xffffffffLL);
        if (word < 0) {
            return bad_request("malformed word " + quoted(w[3]) + ".");
        }
        if (word <= 255) {
            const unsigned int now = direction_word();
            const unsigned int wanted = static_cast<unsigned int>(word) << 1;
            if (const std::string held = held_by_other(peer, (now ^ wanted) & 0x1feu); !held.empty()) {
                return {err(held), 0, false};
            }
        }
        if (VelmoGPIOConfig(static_cast<unsigned int>(word)) != 0) {
            // The library refuses a word above 255 (its code 3) once it
            // has read the directions, as on the board.
            return {(word > 255 ? "err 3 " : "err 0 ") + last_error(), 0, false};
        }
        return {"ok", 0, false};
    }
    // A well-formed but out-of-range number such as 9 gets the library's line error "err 1", not
    // "malformed".
    const long long line = number(w[3], 0xffffffffLL);
    if (line < 0) {
        return bad_request("malformed line " + quoted(w[3]) + ".");
    }
    if (line < 1 || line > VELMOGPIO_LINES) {
        // Sets the library's error, so the text is the same the library gives for a bad line.
        KVNSetLastError(VELMOGPIO_ERR_GPIO);
        return {"err 1 " + last_error(), 0, false};
    }
    const int gpio = static_cast<int>(line);
    if (verb == "claim" || verb == "release") {
        return claim(peer, gpio, verb == "claim");
    }
    // Reading is not checked against holders; any peer may read a held line.
    if (verb == "get") {
        int level = 0;
        if (VelmoGPIOInputBit(gpio, &level) != 0) {
            return {err(last_error()), 0, false};
        }
        return {"ok " + std::to_string(level), 0, false};
    }
    (void)n;
    const long long level = number(w[4], 0xffffffffLL);
    if (level < 0) {
        return bad_request("malformed level " + quoted(w[4]) + ".");
    }
    // Levels of 2 and above get the library's value error with code 2.
    if (level > 1) {
        KVNSetLastError(VELMOGPIO_ERR_VALUE);
        return {"err 2 " + last_error(), 0, false};
    }
    // Only this one line must be free or held by the asker.
    if (const std::string held = held_by_other(peer, 1u << gpio); !held.empty()) {
        return {err(held), 0, false};
    }
    if (VelmoGPIOOutputBit(gpio, static_cast<unsigned int>(level)) != 0) {
        return {err(last_error()), 0, false};
    }
    return {"ok", 0, false};
}

Answer Keeper::port_operation(const Peer &peer, const std::string &verb, const std::string *w, std::size_t n)
{
    (void)n;
    const long long port = hex(w[1], 0xffffffffLL);
    if (port < 0) {
        return bad_request("malformed port " + quoted(w[1]) + ".");
    }
    const int offsets[] = {VELMOGPIO_BANK1_DIRECTION, VELMOGPIO_BANK1_DATA, VELMOGPIO_BANK2_DIRECTION,
                           VELMOGPIO_BANK2_DATA};
    int offset = -1;
    // Only the board's four registers at config_.base are accepted; other ports are refused.
    for (int o : offsets) {
        if (port == config_.base + o) {
            offset = o;
        }
    }
    if (offset < 0) {
        const unsigned int b = static_cast<unsigned int>(config_.base);
        return {err("port " + hex_text(static_cast<unsigned int>(port)) + " is not one of the board's registers (" +
                    hex_text(b + 0x07) + ", " + hex_text(b + 0x0f) + ", " + hex_text(b + 0x34) + ", " +
                    hex_text(b + 0x38) + ")."),
                0, false};
    }
    // Reading a register is not checked against holders.
    if (verb == "in") {
        char text[8];
        std::snprintf(text, sizeof text, "0x%02x", ReadIO(static_cast<int>(port)));
        return {std::string("ok ") + text, 0, false};
    }
    const long long value = hex(w[2], 0xff);
    if (value < 0) {
        return bad_request("malformed byte " + quoted(w[2]) + ".");
    }
    // The lines of that register whose bit the byte would change.
    const unsigned int now = ReadIO(static_cast<int>(port));
    const int first = offset == VELMOGPIO_BANK1_DIRECTION || offset == VELMOGPIO_BANK1_DATA ? 1 : 5;
    unsigned int changed = 0;
    for (int line = first; line < first + 4; ++line) {
        if (((now ^ static_cast<unsigned int>(value)) & 0xffu & VELMOGPIO_BIT(VELMOGPIO_LINE_POS(line))) != 0) {
            changed |= 1u << line;
        }
    }
    if (const std::string held = held_by_other(peer, changed); !held.empty()) {
        return {err(held), 0, false};
    }
    WriteIO(static_cast<int>(port), static_cast<unsigned char>(value));
    return {"ok", 0, false};
}

// changed has bit n for line n. The message names the lowest such line held by a different peer;
// lines held by the asker or by nobody pass.
std::string Keeper::held_by_other(const Peer &peer, unsigned int changed) const
{
    for (int line = 1; line <= VELMOGPIO_LINES; ++line) {
        const Peer &holder = holders_[line];
        if ((changed & (1u << line)) != 0 && holder.id != 0 && holder.id != peer.id) {
            return "line " + std::to_string(line) + " is held by " + who(holder) + ".";
        }
    }
    return "";
}

Answer Keeper::claim(const Peer &peer, int line, bool take)
{
    // Refused only when another peer holds the line.
    if (const std::string held = held_by_other(peer, 1u << line); !held.empty()) {
        return {err(held), 0, false};
    }
    Peer &holder = holders_[line];
    // Claiming a line the asker already holds, or releasing a free one, answers "ok" and logs
    // nothing. A release does not drive the safe level.
    if (take && holder.id == 0) {
        holder = peer;
        log(who(peer) + " claims line " + std::to_string(line));
    } else if (!take && holder.id != 0) {
        holder = Peer{};
        log(who(peer) + " releases line " + std::to_string(line));
    }
    return {"ok", 0, false};
}

Answer Keeper::info() const
{
    const unsigned int inputs = direction_word();
    // The const_cast lets this const method call levels(), which only reads the two data
    // registers.
    const unsigned int levels = const_cast<Keeper *>(this)->levels();
    std::string text = "ok";
    // Each line gives "LINE:DIR:LEVEL:PID/NAME:SAFE", with "-" for no holder or no safe level.
    for (int line = 1; line <= VELMOGPIO_LINES; ++line) {
        const Peer &holder = holders_[line];
        const int safe = config_.lines[line].safe;
        text += " " + std::to_string(line) + ":" + ((inputs >> line) & 1u ? "in" : "out") + ":" +
                std::to_string((levels >> line) & 1u) + ":" +
                (holder.id == 0 ? std::string("-") : std::to_string(holder.pid) + "/" + holder.name) + ":" +
                (safe < 0 ? std::string("-") : std::to_string(safe));
    }
    return {text, 0, false};
}

Answer Keeper::watch(const std::string &lines)
{
    unsigned int mask = 0;
    std::size_t at = 0;
    while (at <= lines.size()) {
        const std::size_t comma = lines.find(',', at);
        // "3,6" gives bits 3 and 6, a mask of 0x48. An empty item, 0, 9, or a line named twice is
        // refused. The mask is returned in the Answer's second field.
        const long long line = number(lines.substr(at, comma == std::string::npos ? std::string::npos : comma - at), 8);
        if (line < 1 || (mask & (1u << line)) != 0) {
            return bad_request("malformed lines " + quoted(lines) + " (1 to 8, each once, as 3,6).");
        }
        mask |= 1u << line;
        if (comma == std::string::npos) {
            break;
        }
        at = comma + 1;
    }
    return {"ok", mask, false};
}

unsigned int Keeper::levels()
{
    const unsigned int d1 = ReadIO(BaseAddress + VELMOGPIO_BANK1_DATA);
    const unsigned int d2 = ReadIO(BaseAddress + VELMOGPIO_BANK2_DATA);
    // Same layout as direction_word: bit n is line n's bit in its bank's data register.
    return velmo::gpio::line_bits(d1, d2) << 1;
}

void Keeper::make_safe(int line, const std::string &why)
{
    const int safe = config_.lines[line].safe;
    // A line with no safe level is left as it is.
    if (safe < 0) {
        return;
    }
    const int lines[] = {line};
    const bool inputs[] = {false};
    // The level is written before the line becomes an output, so it comes out at its safe level. A
    // failure is only logged.
    if (VelmoGPIOOutputBit(line, static_cast<unsigned int>(safe)) != 0 ||
        velmo::gpio::config_lines(lines, inputs, 1) != 0) {
        log("line " + std::to_string(line) + ": safe level not driven: " + last_error());
        return;
    }
    log(why + ": line " + std::to_string(line) + " driven to its safe level " + std::to_string(safe));
}

void Keeper::gone(const Peer &peer)
{
    for (int line = 1; line <= VELMOGPIO_LINES; ++line) {
        // The peer.id check keeps id 0, which marks a free line, from matching free lines.
        if (holders_[line].id == peer.id && peer.id != 0) {
            holders_[line] = Peer{};
            make_safe(line, who(peer) + " went away holding it");
        }
    }
}

void Keeper::stop()
{
    // All holders are cleared, and each line that has a safe level is driven to it, held or not.
    for (int line = 1; line <= VELMOGPIO_LINES; ++line) {
        holders_[line] = Peer{};
        make_safe(line, "stopping");
    }
}

} // namespace velmo::velmod
