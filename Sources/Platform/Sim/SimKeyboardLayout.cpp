#include "Platform/Sim/SimKeyboardLayout.hpp"

#include "Foundation/UTF16.hpp"
#include "Platform/KeyCodes.hpp"
#include "Platform/Sim/SimModel.hpp"

#include <array>
#include <map>
#include <vector>

namespace vx {
namespace {

// What a key types without modifiers, with Shift, with Option, with Shift and Option.
struct KeyRow {
  uint16_t code;
  std::array<const char*, 4> types;
};

// A key that, under one modifier column, types nothing yet and marks the next key with
// its accent.
struct DeadKey {
  uint16_t code;
  int column;
  char32_t accent;
};

// Keys that type the same everywhere, whatever the layout.
const std::vector<KeyRow> commonRows = {
    {KeyCode::returnKey, {"\r", "\r", "\r", "\r"}},
    {KeyCode::tab, {"\t", "\t", "\t", "\t"}},
    {KeyCode::space, {" ", " ", "\u00A0", "\u00A0"}},
    {KeyCode::deleteKey, {"\x08", "\x08", "\x08", "\x08"}},
    {KeyCode::escape, {"\x1B", "\x1B", "\x1B", "\x1B"}},
    {KeyCode::forwardDelete, {"\x7F", "\x7F", "\x7F", "\x7F"}},
    {KeyCode::keypadMultiply, {"*", "*", "*", "*"}},
    {KeyCode::keypadPlus, {"+", "+", "+", "+"}},
    {KeyCode::keypadDivide, {"/", "/", "/", "/"}},
    {KeyCode::keypadMinus, {"-", "-", "-", "-"}},
    {KeyCode::keypadEquals, {"=", "=", "=", "="}},
    {KeyCode::keypad0 + 0, {"0", "0", "0", "0"}},
    {KeyCode::keypad0 + 1, {"1", "1", "1", "1"}},
    {KeyCode::keypad0 + 2, {"2", "2", "2", "2"}},
    {KeyCode::keypad0 + 3, {"3", "3", "3", "3"}},
    {KeyCode::keypad0 + 4, {"4", "4", "4", "4"}},
    {KeyCode::keypad0 + 5, {"5", "5", "5", "5"}},
    {KeyCode::keypad0 + 6, {"6", "6", "6", "6"}},
    {KeyCode::keypad0 + 7, {"7", "7", "7", "7"}},
    {KeyCode::keypad8, {"8", "8", "8", "8"}},
    {KeyCode::keypad9, {"9", "9", "9", "9"}},
};

const std::vector<KeyRow> usRows = {
    {KeyCode::a, {"a", "A", "å", "Å"}},
    {KeyCode::s, {"s", "S", "ß", "Í"}},
    {KeyCode::d, {"d", "D", "∂", "Î"}},
    {KeyCode::f, {"f", "F", "ƒ", "Ï"}},
    {KeyCode::h, {"h", "H", "˙", "Ó"}},
    {KeyCode::g, {"g", "G", "©", "˝"}},
    {KeyCode::z, {"z", "Z", "Ω", "¸"}},
    {KeyCode::x, {"x", "X", "≈", "˛"}},
    {KeyCode::c, {"c", "C", "ç", "Ç"}},
    {KeyCode::v, {"v", "V", "√", "◊"}},
    {KeyCode::b, {"b", "B", "∫", "ı"}},
    {KeyCode::q, {"q", "Q", "œ", "Œ"}},
    {KeyCode::w, {"w", "W", "∑", "„"}},
    {KeyCode::e, {"e", "E", "", "´"}},
    {KeyCode::r, {"r", "R", "®", "‰"}},
    {KeyCode::y, {"y", "Y", "¥", "Á"}},
    {KeyCode::t, {"t", "T", "†", "ˇ"}},
    {KeyCode::digit1, {"1", "!", "¡", "⁄"}},
    {KeyCode::digit2, {"2", "@", "™", "€"}},
    {KeyCode::digit3, {"3", "#", "£", "‹"}},
    {KeyCode::digit4, {"4", "$", "¢", "›"}},
    {KeyCode::digit6, {"6", "^", "§", "ﬂ"}},
    {KeyCode::digit5, {"5", "%", "∞", "ﬁ"}},
    {KeyCode::equal, {"=", "+", "≠", "±"}},
    {KeyCode::digit9, {"9", "(", "ª", "·"}},
    {KeyCode::digit7, {"7", "&", "¶", "‡"}},
    {KeyCode::minus, {"-", "_", "–", "—"}},
    {KeyCode::digit8, {"8", "*", "•", "°"}},
    {KeyCode::digit0, {"0", ")", "º", "‚"}},
    {KeyCode::rightBracket, {"]", "}", "‘", "’"}},
    {KeyCode::o, {"o", "O", "ø", "Ø"}},
    {KeyCode::u, {"u", "U", "¨", "¨"}},
    {KeyCode::leftBracket, {"[", "{", "“", "”"}},
    {KeyCode::i, {"i", "I", "ˆ", "ˆ"}},
    {KeyCode::p, {"p", "P", "π", "∏"}},
    {KeyCode::l, {"l", "L", "¬", "Ò"}},
    {KeyCode::j, {"j", "J", "∆", "Ô"}},
    {KeyCode::quote, {"'", "\"", "æ", "Æ"}},
    {KeyCode::k, {"k", "K", "˚", ""}},
    {KeyCode::semicolon, {";", ":", "…", "Ú"}},
    {KeyCode::backslash, {"\\", "|", "«", "»"}},
    {KeyCode::comma, {",", "<", "≤", "¯"}},
    {KeyCode::slash, {"/", "?", "÷", "¿"}},
    {KeyCode::n, {"n", "N", "˜", "ˆ"}},
    {KeyCode::m, {"m", "M", "µ", "Â"}},
    {KeyCode::period, {".", ">", "≥", "˘"}},
    {KeyCode::grave, {"`", "~", "`", "`"}},
    {KeyCode::keypadDecimal, {".", ".", ".", "."}},
};
const std::vector<DeadKey> usDead = {{KeyCode::e, 2, U'\u00B4'}};

// An ISO keyboard: the key left of 1 is isoSection, and the grave code is the key beside
// left Shift.
const std::vector<KeyRow> germanRows = {
    {KeyCode::a, {"a", "A", "å", "Å"}},
    {KeyCode::s, {"s", "S", "‚", "Í"}},
    {KeyCode::d, {"d", "D", "∂", "™"}},
    {KeyCode::f, {"f", "F", "ƒ", "Ï"}},
    {KeyCode::h, {"h", "H", "ª", "Ó"}},
    {KeyCode::g, {"g", "G", "©", "Ì"}},
    {KeyCode::z, {"y", "Y", "¥", "‡"}},
    {KeyCode::x, {"x", "X", "≈", "Ù"}},
    {KeyCode::c, {"c", "C", "ç", "Ç"}},
    {KeyCode::v, {"v", "V", "√", "◊"}},
    {KeyCode::isoSection, {"^", "°", "„", "“"}},
    {KeyCode::b, {"b", "B", "∫", "‹"}},
    {KeyCode::q, {"q", "Q", "«", "»"}},
    {KeyCode::w, {"w", "W", "∑", "„"}},
    {KeyCode::e, {"e", "E", "€", "‰"}},
    {KeyCode::r, {"r", "R", "®", "¸"}},
    {KeyCode::y, {"z", "Z", "Ω", "˝"}},
    {KeyCode::t, {"t", "T", "†", "ˇ"}},
    {KeyCode::digit1, {"1", "!", "¡", "¬"}},
    {KeyCode::digit2, {"2", "\"", "“", "”"}},
    {KeyCode::digit3, {"3", "§", "¶", "#"}},
    {KeyCode::digit4, {"4", "$", "¢", "£"}},
    {KeyCode::digit6, {"6", "&", "]", "˜"}},
    {KeyCode::digit5, {"5", "%", "[", "ﬁ"}},
    {KeyCode::equal, {"", "", "'", "˘"}},
    {KeyCode::digit9, {"9", ")", "}", "˛"}},
    {KeyCode::digit7, {"7", "/", "|", "\\"}},
    {KeyCode::minus, {"ß", "?", "¿", "˙"}},
    {KeyCode::digit8, {"8", "(", "{", "}"}},
    {KeyCode::digit0, {"0", "=", "≠", "¯"}},
    {KeyCode::rightBracket, {"+", "*", "±", ""}},
    {KeyCode::o, {"o", "O", "ø", "Ø"}},
    {KeyCode::u, {"u", "U", "¨", "·"}},
    {KeyCode::leftBracket, {"ü", "Ü", "•", "°"}},
    {KeyCode::i, {"i", "I", "⁄", "Û"}},
    {KeyCode::p, {"p", "P", "π", "∏"}},
    {KeyCode::l, {"l", "L", "@", "ﬂ"}},
    {KeyCode::j, {"j", "J", "º", "ı"}},
    {KeyCode::quote, {"ä", "Ä", "æ", "Æ"}},
    {KeyCode::k, {"k", "K", "∆", "È"}},
    {KeyCode::semicolon, {"ö", "Ö", "œ", "Œ"}},
    {KeyCode::backslash, {"#", "'", "‘", "’"}},
    {KeyCode::comma, {",", ";", "∞", "˛"}},
    {KeyCode::slash, {"-", "_", "–", "—"}},
    {KeyCode::n, {"n", "N", "~", "ˆ"}},
    {KeyCode::m, {"m", "M", "µ", "˜"}},
    {KeyCode::period, {".", ":", "…", "÷"}},
    {KeyCode::grave, {"<", ">", "≤", "≥"}},
    {KeyCode::keypadDecimal, {",", ",", ",", ","}},
};
const std::vector<DeadKey> germanDead = {{KeyCode::equal, 0, U'\u00B4'}, {KeyCode::equal, 1, U'`'}};

// What an accent makes of the next character; a character it does not combine with comes
// after the accent.
const std::map<char32_t, std::map<char32_t, char32_t>> compositions = {
    {U'\u00B4',
     {{U'a', U'á'}, {U'e', U'é'}, {U'i', U'í'}, {U'o', U'ó'}, {U'u', U'ú'}, {U'y', U'ý'},
      {U'A', U'Á'}, {U'E', U'É'}, {U'I', U'Í'}, {U'O', U'Ó'}, {U'U', U'Ú'}, {U'Y', U'Ý'}}},
    {U'`',
     {{U'a', U'à'}, {U'e', U'è'}, {U'i', U'ì'}, {U'o', U'ò'}, {U'u', U'ù'},
      {U'A', U'À'}, {U'E', U'È'}, {U'I', U'Ì'}, {U'O', U'Ò'}, {U'U', U'Ù'}}},
};

class TableLayout final : public UnicodeKeyLayout {
 public:
  TableLayout(std::string name, const std::vector<KeyRow>& rows, std::vector<DeadKey> dead)
      : name_(std::move(name)), dead_(std::move(dead)) {
    for (const auto& row : commonRows) add(row);
    for (const auto& row : rows) add(row);
  }

  std::string name() const override { return name_; }

  std::optional<std::u16string> translate(uint16_t keyCode, KeyAction action, uint32_t modifierState, uint32_t,
                                          uint32_t& deadKeyState, size_t maxLength) const override {
    if (action == KeyAction::up) return std::u16string();
    const int column = ((modifierState & LayoutModifier::shift) ? 1 : 0) + ((modifierState & LayoutModifier::option) ? 2 : 0);
    const char32_t pending = deadKeyState;
    std::u16string out;
    for (const auto& d : dead_) {
      if (d.code != keyCode || d.column != column) continue;
      if (pending == 0) {
        deadKeyState = d.accent;
        return out;
      }
      // A second dead key types the first one's accent.
      deadKeyState = 0;
      appendUTF16(out, pending);
      return fits(out, maxLength);
    }
    auto row = rows_.find(keyCode);
    if (row == rows_.end()) return out;
    std::u16string base = row->second[column];
    if ((modifierState & LayoutModifier::capsLock) && column % 2 == 0 && base.size() == 1 && base[0] >= u'a' &&
        base[0] <= u'z') {
      base[0] = static_cast<char16_t>(base[0] - u'a' + u'A');
    }
    if (pending == 0) return fits(base, maxLength);
    deadKeyState = 0;
    if (base.size() == 1) {
      const auto& table = compositions.at(pending);
      if (auto c = table.find(base[0]); c != table.end()) {
        appendUTF16(out, c->second);
        return fits(out, maxLength);
      }
      if (base == u" ") {
        appendUTF16(out, pending);
        return fits(out, maxLength);
      }
    }
    appendUTF16(out, pending);
    return fits(out + base, maxLength);
  }

 private:
  void add(const KeyRow& row) {
    auto& columns = rows_[row.code];
    for (size_t i = 0; i < 4; ++i) columns[i] = simUTF16(row.types[i]);
  }
  static std::optional<std::u16string> fits(std::u16string text, size_t maxLength) {
    if (text.size() > maxLength) return std::nullopt;
    return text;
  }

  std::string name_;
  std::map<uint16_t, std::array<std::u16string, 4>> rows_;
  std::vector<DeadKey> dead_;
};

}  // namespace

std::shared_ptr<const UnicodeKeyLayout> simKeyLayout(std::string_view name) {
  static const auto us = std::make_shared<const TableLayout>("U.S.", usRows, usDead);
  static const auto german = std::make_shared<const TableLayout>("German", germanRows, germanDead);
  if (name == "U.S.") return us;
  if (name == "German") return german;
  return nullptr;
}

std::u16string simUTF16(std::string_view utf8) {
  std::u16string out;
  for (size_t i = 0; i < utf8.size();) {
    const auto b = static_cast<unsigned char>(utf8[i]);
    const size_t n = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
    char32_t c = n == 1 ? b : n == 2 ? (b & 0x1F) : n == 3 ? (b & 0x0F) : (b & 0x07);
    for (size_t k = 1; k < n && i + k < utf8.size(); ++k) c = (c << 6) | (static_cast<unsigned char>(utf8[i + k]) & 0x3F);
    appendUTF16(out, c);
    i += n;
  }
  return out;
}

std::shared_ptr<const UnicodeKeyLayout> SimKeyboardLayout::current() {
  auto name = model_->with([](SimState& s) { return s.keyboardLayout.current; });
  return name ? simKeyLayout(*name) : nullptr;
}

uint32_t SimKeyboardLayout::keyboardType() {
  return model_->with([](SimState& s) { return s.keyboardLayout.keyboardType; });
}

}  // namespace vx
