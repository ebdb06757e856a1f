#include "sim/board.h"

#include "toolkit/cli.h"

#include "sim/format.h"

#include <cstdio>
#include <stdexcept>

namespace velmo::sim {

std::uint16_t parse_base(const std::string &text, const std::string &name)
{
    const std::uint16_t base = velmo::cli::parse_port(text);
    // kHighestBase is 0xFFFF - 0x38 = 0xFFC7; a base of 0xFFC8 would put bank 2's data register at
    // 0xFFC8 + 0x38 = 0x10000, which is 0 in 16 bits.
    if (base > kHighestBase) {
        // The block would wrap round to the ports at 0.
        char highest[8];
        std::snprintf(highest, sizeof highest, "0x%04x", static_cast<unsigned>(kHighestBase));
        throw velmo::cli::Usage{name + " " + text + " puts the register block past port 0xffff; the highest base is " +
                                highest};
    }
    return base;
}

namespace {

std::string bank_text(int n, const Bank &b)
{
    return format("bank%d direction=0x%02x latch=0x%02x outside=0x%02x", n, b.direction, b.latch, b.outside);
}

// "bankN direction=0xNN latch=0xNN outside=0xNN", exactly as written.
bool parse_bank(const std::string &line, int n, Bank &out)
{
    unsigned d = 0, l = 0, o = 0;
    if (line.size() != 44 ||
        std::sscanf(line.c_str(), "bank%*1[12] direction=0x%2x latch=0x%2x outside=0x%2x", &d, &l, &o) != 3) {
        return false;
    }
    out = Bank{static_cast<std::uint8_t>(d), static_cast<std::uint8_t>(l), static_cast<std::uint8_t>(o)};
    return line == bank_text(n, out);
}

} // namespace

Bank &Board::bank(int n)
{
    if (n != 1 && n != 2) {
        throw std::out_of_range("bank must be 1 or 2");
    }
    return banks_[n - 1];
}

const Bank &Board::bank(int n) const
{
    // Reuses the range check of the non-const overload, which only returns a reference and changes
    // nothing.
    return const_cast<Board *>(this)->bank(n);
}

int Board::bank_of(std::uint16_t port, bool &is_data) const
{
    // Unsigned wrap-around makes a port below the base a large offset that matches no register;
    // for example, base 0x500 and port 0x4FF give 0xFFFF.
    const std::uint16_t offset = static_cast<std::uint16_t>(port - base_);
    is_data = offset == kBank1Data || offset == kBank2Data;
    if (offset == kBank1Direction || offset == kBank1Data) {
        return 1;
    }
    if (offset == kBank2Direction || offset == kBank2Data) {
        return 2;
    }
    return 0;
}

bool Board::is_register(std::uint16_t port) const
{
    bool is_data = false;
    return bank_of(port, is_data) != 0;
}

std::uint8_t Board::read(std::uint16_t port) const
{
    bool is_data = false;
    const int n = bank_of(port, is_data);
    // An open bank answers like an empty port, so a program cannot tell it from no register.
    if (n == 0 || bank(n).open) {
        return 0xFF;
    }
    // The data register reads data(): latch, outside level and stuck faults combined, not the
    // latch alone.
    return is_data ? bank(n).data() : bank(n).direction;
}

void Board::write(std::uint16_t port, std::uint8_t value)
{
    bool is_data = false;
    const int n = bank_of(port, is_data);
    // A write to a data register only sets the latch; what the pins show still depends on
    // direction and faults.
    if (n != 0 && !bank(n).open) {
        (is_data ? bank(n).latch : bank(n).direction) = value;
    }
}

void Board::set_stuck(int n, int level)
{
    if (n < 1 || n > 8) {
        throw std::out_of_range("line must be 1 to 8");
    }
    Bank &b = bank(n <= 4 ? 1 : 2);
    const auto mask = static_cast<std::uint8_t>(1u << kLineBit[n - 1]);
    // A negative level clears both the stuck bit and its level; 0 holds the pin low, and any
    // positive level holds it high.
    b.stuck = static_cast<std::uint8_t>(level < 0 ? b.stuck & ~mask : b.stuck | mask);
    b.stuck_levels = static_cast<std::uint8_t>(level > 0 ? b.stuck_levels | mask : b.stuck_levels & ~mask);
}

int Board::stuck(int n) const
{
    if (n < 1 || n > 8) {
        throw std::out_of_range("line must be 1 to 8");
    }
    const Bank &b = bank(n <= 4 ? 1 : 2);
    const int bit = kLineBit[n - 1];
    return ((b.stuck >> bit) & 1) != 0 ? (b.stuck_levels >> bit) & 1 : -1;
}

Line Board::line(int n) const
{
    if (n < 1 || n > 8) {
        throw std::out_of_range("line must be 1 to 8");
    }
    const Bank &b = bank(n <= 4 ? 1 : 2);
    const int bit = kLineBit[n - 1];
    // level comes from data(), so a stuck fault shows here even on an output.
    return Line{((b.direction >> bit) & 1) != 0, (b.data() >> bit) & 1, (b.latch >> bit) & 1, (b.outside >> bit) & 1};
}

void Board::set_outside(int n, int level)
{
    if (n < 1 || n > 8) {
        throw std::out_of_range("line must be 1 to 8");
    }
    Bank &b = bank(n <= 4 ? 1 : 2);
    const auto mask = static_cast<std::uint8_t>(1u << kLineBit[n - 1]);
    // Any nonzero level counts as high.
    b.outside = static_cast<std::uint8_t>(level != 0 ? (b.outside | mask) : (b.outside & ~mask));
}

std::string Pins::show() const
{
    std::string text = "board:";
    for (int n = 1; n <= 8; ++n) {
        // Pins number bits by line (bit n-1), not by bank bit.
        text += format(" %d:%s=%d", n, (inputs >> (n - 1) & 1) != 0 ? "in" : "out", levels >> (n - 1) & 1);
    }
    return text;
}

Pins Board::pins() const
{
    Pins pins{0, 0};
    for (int n = 1; n <= 8; ++n) {
        const Line l = line(n);
        pins.inputs = static_cast<std::uint8_t>(pins.inputs | (l.input ? 1u : 0u) << (n - 1));
        pins.levels = static_cast<std::uint8_t>(pins.levels | static_cast<unsigned>(l.level) << (n - 1));
    }
    return pins;
}

std::string Board::show() const
{
    return pins().show();
}

std::string Board::text() const
{
    // 14 + 12 + 45 + 45 bytes, which equals kTextSize (116) for every board, since every field has
    // a fixed width.
    return format("velmo-board 2\nbase=0x%04x\n", base_) + bank_text(1, banks_[0]) + "\n" + bank_text(2, banks_[1]) +
           "\n";
}

bool Board::parse(const std::string &text, std::string &why)
{
    // Line by line, each exactly as text() writes it; anything else is
    // damage, and the first line tells a board file from any other.
    if (text.empty()) {
        why = "empty file";
        return false;
    }
    std::size_t at = 0;
    std::size_t number = 0;
    std::string line;
    auto next = [&]() {
        ++number;
        if (at == text.size()) {
            why = format("line %zu is missing", number);
            return false;
        }
        const std::size_t end = text.find('\n', at);
        if (end == std::string::npos) {
            why = format("line %zu is unterminated", number);
            return false;
        }
        line = text.substr(at, end - at);
        at = end + 1;
        return true;
    };
    const std::size_t first = text.find('\n');
    const std::string head = text.substr(0, first);
    if (head != "velmo-board 1" && head != "velmo-board 2") {
        why = "not a board file (line 1 is not 'velmo-board 2')";
        return false;
    }
    next();
    // Version 1 files carry no base line, so they get the power-on base.
    unsigned base = kDefaultBase;
    if (head == "velmo-board 2") { // version 1 had no base line
        if (!next()) {
            return false;
        }
        // The %4x scan accepts short or uppercase forms; the comparison keeps only the exact
        // lowercase four-digit text.
        if (std::sscanf(line.c_str(), "base=0x%4x", &base) != 1 || line != format("base=0x%04x", base)) {
            why = format("line %zu is not 'base=0xNNNN'", number);
            return false;
        }
        if (base > kHighestBase) {
            why = format("line %zu: base 0x%04x puts the register block past port 0xffff (the highest base is 0x%04x)",
                         number, base, static_cast<unsigned>(kHighestBase));
            return false;
        }
    }
    // Parsed into locals, so any failure below leaves the board untouched.
    Bank loaded[2];
    for (int n = 1; n <= 2; ++n) {
        if (!next()) {
            return false;
        }
        if (!parse_bank(line, n, loaded[n - 1])) {
            why = format("line %zu is not 'bank%d direction=0xNN latch=0xNN outside=0xNN'", number, n);
            return false;
        }
    }
    if (at != text.size()) {
        why = format("unexpected text after line %zu", number);
        return false;
    }
    // Bank{d, l, o} left stuck, stuck_levels and open at their defaults, so committing clears any
    // faults and open flags.
    base_ = static_cast<std::uint16_t>(base);
    banks_[0] = loaded[0];
    banks_[1] = loaded[1];
    return true;
}

} // namespace velmo::sim
