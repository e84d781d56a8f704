// Lexer and parser of the stack template language. They follow the structure of Go's
// text/template/parse closely (the same states, one look-ahead buffer of three
// tokens, the same contexts), so that a parse error names the line Go's would.
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "platform/base/encoding.h"
#include "stacks/internal/template_tree.h"
#include "stacks/internal/utf8.h"
#include "stacks/template.h"

namespace tw {
namespace detail {
namespace {

// The order carries meaning: a type above Keyword is a keyword, and tokenString and lexIdentifier
// test for that with >. Error must stay below it, because keyword() returns Error for an ordinary
// word.
enum class Item : uint8_t {
  Error, Bool, Char, CharConstant, Complex, Assign, Declare, Eof, Field, Identifier, LeftDelim,
  LeftParen, Number, Pipe, RawString, RightDelim, RightParen, Space, String, Text, Variable,
  Keyword,  // keywords follow
  Block, Break, Continue, Dot, Define, Else, End, If, Nil, Range, Template, With,
};

// pos is the byte offset where the token starts and line the line it starts on. val is the exact
// source text, quotes included, except in an Error token, where it holds the message.
struct Token {
  Item type = Item::Eof;
  size_t pos = 0;
  std::string val;
  int line = 1;
};

// Words a token for an error message: an Error token gives its message bare, a keyword stands in
// angle brackets, as in <end>, and other text is quoted and cut after ten characters.
std::string tokenString(const Token& t) {
  if (t.type == Item::Eof) return "EOF";
  if (t.type == Item::Error) return t.val;
  if (t.type > Item::Keyword) return "<" + t.val + ">";
  if (utf8Count(t.val) > 10) return quote(utf8Prefix(t.val, 10)) + "...";
  return quote(t.val);
}

Item keyword(std::string_view w) {
  static const std::pair<std::string_view, Item> kWords[] = {
      {".", Item::Dot},          {"block", Item::Block}, {"break", Item::Break},
      {"continue", Item::Continue}, {"define", Item::Define}, {"else", Item::Else},
      {"end", Item::End},        {"if", Item::If},       {"range", Item::Range},
      {"nil", Item::Nil},        {"template", Item::Template}, {"with", Item::With},
  };
  for (const auto& [k, v] : kWords)
    if (k == w) return v;
  return Item::Error;
}

bool isSpace(uint32_t r) { return r == ' ' || r == '\t' || r == '\r' || r == '\n'; }
bool isAlphaNumeric(uint32_t r) { return r == '_' || unicodeIsLetter(r) || unicodeIsDigit(r); }

// Lies above the last Unicode code point, so it can't be mistaken for a decoded character.
constexpr uint32_t kEof = 0xFFFFFFFF;

// Go's lexer, run to the end (or its first error) before parsing starts.
class Lexer {
 public:
  // Keeps only a view of the input, so the text must stay in place until run() has returned; the
  // tokens hold copies.
  explicit Lexer(std::string_view in) : in_(in) {}

  // Drives a state machine: a lex function consumes input, emits what it found and names the next
  // state. The list ends with Eof, or with an Error token that the parser reports only when it
  // reaches it.
  std::vector<Token> run() {
    State s = State::Text;
    while (s != State::Stop) {
      switch (s) {
        case State::Text: s = lexText(); break;
        case State::LeftDelim: s = lexLeftDelim(); break;
        case State::Comment: s = lexComment(); break;
        case State::RightDelim: s = lexRightDelim(); break;
        case State::Inside: s = lexInsideAction(); break;
        case State::Space: s = lexSpace(); break;
        case State::Identifier: s = lexIdentifier(); break;
        case State::Field: s = lexFieldOrVariable(Item::Field); break;
        case State::Variable: s = lexVariable(); break;
        case State::CharConst: s = lexChar(); break;
        case State::Number: s = lexNumber(); break;
        case State::Quote: s = lexQuote(); break;
        case State::RawQuote: s = lexRawQuote(); break;
        case State::Stop: break;
      }
    }
    return std::move(items_);
  }

 private:
  enum class State {
    Stop, Text, LeftDelim, Comment, RightDelim, Inside, Space, Identifier, Field, Variable,
    CharConst, Number, Quote, RawQuote,
  };

  // next and backup keep line_ in step with pos_. Code that moves pos_ directly has to count the
  // newlines itself, as lexText does, or leave that to ignore().
  uint32_t next() {
    if (pos_ >= in_.size()) {
      atEof_ = true;
      return kEof;
    }
    auto [r, w] = decodeRune(in_.substr(pos_));
    pos_ += w;
    if (r == '\n') line_++;
    return r;
  }
  // Undoes one next(). At the end of input next() didn't advance, so once atEof_ is set this does
  // nothing.
  void backup() {
    if (!atEof_ && pos_ > 0) {
      auto [r, w] = decodeLastRune(in_.substr(0, pos_));
      pos_ -= w;
      if (r == '\n') line_--;
    }
  }
  uint32_t peek() {
    uint32_t r = next();
    backup();
    return r;
  }
  // The token is the text from start_ to pos_, stamped with the line where it began. start_ and
  // startLine_ then move up, so the next token begins where this one ended.
  void emit(Item t) {
    items_.push_back(Token{t, start_, std::string(in_.substr(start_, pos_ - start_)), startLine_});
    start_ = pos_;
    startLine_ = line_;
  }
  // Counts the newlines in the dropped text, so it suits text skipped by moving pos_ and not text
  // read with next(), whose newlines would be counted twice.
  void ignore() {
    line_ += countNewlines(in_.substr(start_, pos_ - start_));
    start_ = pos_;
    startLine_ = line_;
  }
  bool accept(std::string_view valid) {
    uint32_t r = next();
    if (r != kEof && r < 0x80 && valid.find(static_cast<char>(r)) != std::string_view::npos) return true;
    backup();
    return false;
  }
  void acceptRun(std::string_view valid) {
    while (accept(valid)) {
    }
  }
  State errorf(std::string msg) {
    items_.push_back(Token{Item::Error, start_, std::move(msg), startLine_});
    return State::Stop;
  }
  static int countNewlines(std::string_view s) {
    int n = 0;
    for (char c : s) n += c == '\n';
    return n;
  }
  bool startsWith(size_t at, std::string_view p) const {
    return at <= in_.size() && in_.substr(at).substr(0, p.size()) == p;
  }
  // The dash counts only with white space after it: {{- 3}} trims, while {{-3}} is the number
  // minus three.
  bool hasLeftTrimMarker(size_t at) const {
    return at + 2 <= in_.size() && in_[at] == '-' && isSpace(static_cast<unsigned char>(in_[at + 1]));
  }
  bool hasRightTrimMarker(size_t at) const {
    return at + 2 <= in_.size() && isSpace(static_cast<unsigned char>(in_[at])) && in_[at + 1] == '-';
  }
  size_t leftTrimLength(size_t at) const {
    size_t n = 0;
    while (at + n < in_.size() && isSpace(static_cast<unsigned char>(in_[at + n]))) n++;
    return n;
  }
  // Whether the lexer stands at "}}", and whether a trim marker comes first.
  std::pair<bool, bool> atRightDelim() const {
    if (hasRightTrimMarker(pos_) && startsWith(pos_ + 2, "}}")) return {true, true};
    if (startsWith(pos_, "}}")) return {true, false};
    return {false, false};
  }
  // Looks at the next character without consuming it, to check that a word or field ends where it
  // may. {{.a!}} is thus a bad character and not two tokens.
  bool atTerminator() {
    uint32_t r = peek();
    if (isSpace(r)) return true;
    switch (r) {
      case kEof: case '.': case ',': case '|': case ':': case ')': case '(':
        return true;
    }
    return startsWith(pos_, "}}");
  }
  static std::string runeName(uint32_t r) {
    // Go's %#U: U+0041 'A'
    char buf[16];
    std::snprintf(buf, sizeof buf, "U+%04X", r == kEof ? 0xFFFFFFFFu : r);
    std::string s = r == kEof ? "U+FFFFFFFFFFFFFFFF" : buf;
    if (r != kEof && unicodeIsPrint(r)) s += " '" + encodeRune(r) + "'";
    return s;
  }

  State lexText() {
    size_t x = in_.find("{{", pos_);
    if (x != std::string_view::npos) {
      pos_ = x;
      size_t trim = 0;
      // With a trim marker the white space before the delimiter is held back from the text. For "a
      // {{- .x}}" x is 3 and trim is 2, so "a" is emitted, and pos_ then returns to 3 to drop the
      // spaces. The count stops at start_, so text of white space alone emits no token here.
      if (hasLeftTrimMarker(pos_ + 2)) {
        while (pos_ - trim > start_ && isSpace(static_cast<unsigned char>(in_[pos_ - trim - 1]))) trim++;
      }
      pos_ -= trim;
      if (pos_ > start_) {
        line_ += countNewlines(in_.substr(start_, pos_ - start_));
        emit(Item::Text);
      }
      pos_ += trim;
      ignore();
      return State::LeftDelim;
    }
    pos_ = in_.size();
    if (pos_ > start_) {
      line_ += countNewlines(in_.substr(start_, pos_ - start_));
      emit(Item::Text);
    }
    emit(Item::Eof);
    return State::Stop;
  }

  State lexLeftDelim() {
    pos_ += 2;
    bool trim = hasLeftTrimMarker(pos_);
    size_t after = trim ? 2 : 0;
    // A comment is recognized before a token is emitted, so the parser doesn't see it, not even as
    // an empty action.
    if (startsWith(pos_ + after, "/*")) {
      pos_ += after;
      ignore();
      return State::Comment;
    }
    emit(Item::LeftDelim);
    pos_ += after;
    ignore();
    parenDepth_ = 0;
    return State::Inside;
  }

  State lexComment() {
    // Steps over the opening mark first, so that its star can't also serve as the star of the
    // closing mark.
    pos_ += 2;
    size_t i = in_.find("*/", pos_);
    if (i == std::string_view::npos) return errorf("unclosed comment");
    pos_ = i + 2;
    // Only the closing delimiter, with or without a trim marker, may follow the comment; a plain
    // space before the braces is refused.
    auto [delim, trim] = atRightDelim();
    if (!delim) return errorf("comment ends before closing delimiter");
    if (trim) pos_ += 2;
    pos_ += 2;
    if (trim) pos_ += leftTrimLength(pos_);
    ignore();
    return State::Text;
  }

  State lexRightDelim() {
    // Entered with pos_ at the space of a trim marker or at the braces. The marker is dropped
    // before the token is emitted and the white space behind the braces after it, so the next text
    // starts at its first visible character.
    bool trim = hasRightTrimMarker(pos_);
    if (trim) {
      pos_ += 2;
      ignore();
    }
    pos_ += 2;
    emit(Item::RightDelim);
    if (trim) {
      pos_ += leftTrimLength(pos_);
      ignore();
    }
    return State::Text;
  }

  State lexInsideAction() {
    // The closing delimiter is tested before a character is read, because its trim form starts
    // with a space and would otherwise be lexed as one.
    auto [delim, trim] = atRightDelim();
    (void)trim;
    if (delim) {
      if (parenDepth_ == 0) return State::RightDelim;
      return errorf("unclosed left paren");
    }
    uint32_t r = next();
    if (r == kEof) return errorf("unclosed action");
    if (isSpace(r)) {
      backup();
      return State::Space;
    }
    switch (r) {
      case '=': emit(Item::Assign); return State::Inside;
      case ':':
        if (next() != '=') return errorf("expected :=");
        emit(Item::Declare);
        return State::Inside;
      case '|': emit(Item::Pipe); return State::Inside;
      case '"': return State::Quote;
      case '`': return State::RawQuote;
      case '$': return State::Variable;
      case '\'': return State::CharConst;
      case '(':
        emit(Item::LeftParen);
        parenDepth_++;
        return State::Inside;
      case ')':
        emit(Item::RightParen);
        parenDepth_--;
        if (parenDepth_ < 0) return errorf("unexpected right paren " + runeName(r));
        return State::Inside;
    }
    if (r == '.') {
      // A dot before something other than a digit starts a field or is the dot itself; before a
      // digit it belongs to a number such as .5.
      if (pos_ < in_.size()) {
        char c = in_[pos_];
        if (c < '0' || c > '9') return State::Field;
      }
      backup();
      return State::Number;
    }
    if (r == '+' || r == '-' || (r >= '0' && r <= '9')) {
      backup();
      return State::Number;
    }
    if (isAlphaNumeric(r)) {
      backup();
      return State::Identifier;
    }
    // Other printable ASCII, a comma for example, becomes a Char token. The grammar accepts none,
    // so the parser reports it with its own context.
    if (r < 0x80 && r >= 0x20 && r != 0x7F) {
      emit(Item::Char);
      return State::Inside;
    }
    return errorf("unrecognized character in action: " + runeName(r));
  }

  State lexSpace() {
    int n = 0;
    while (isSpace(peek())) {
      next();
      n++;
    }
    // The last space may belong to a trim marker. If it is the only one, the lexer goes straight
    // to the closing delimiter; otherwise the earlier ones are emitted as a Space token and the
    // last is left for lexRightDelim. Space tokens are kept because they separate the operands of
    // a command.
    if (hasRightTrimMarker(pos_ - 1) && startsWith(pos_ - 1 + 2, "}}")) {
      backup();
      if (n == 1) return State::RightDelim;
    }
    emit(Item::Space);
    return State::Inside;
  }

  State lexIdentifier() {
    for (;;) {
      uint32_t r = next();
      if (isAlphaNumeric(r)) continue;
      backup();
      std::string_view word = in_.substr(start_, pos_ - start_);
      if (!atTerminator()) return errorf("bad character " + runeName(r));
      Item k = keyword(word);
      if (k > Item::Keyword) {
        // break and continue are keywords only inside range, which is not accepted
        emit(k == Item::Break || k == Item::Continue ? Item::Identifier : k);
      } else if (word[0] == '.') {
        emit(Item::Field);
      } else if (word == "true" || word == "false") {
        emit(Item::Bool);
      } else {
        emit(Item::Identifier);
      }
      return State::Inside;
    }
  }

  State lexVariable() {
    if (atTerminator()) {
      emit(Item::Variable);
      return State::Inside;
    }
    return lexFieldOrVariable(Item::Variable);
  }

  // Entered with the dot or dollar sign already read. A second dot ends the token, so .a.b gives
  // two Field tokens, .a and .b, with no Space between them; Parser::operand joins them again.
  State lexFieldOrVariable(Item typ) {
    if (atTerminator()) {
      emit(typ == Item::Variable ? Item::Variable : Item::Dot);
      return State::Inside;
    }
    uint32_t r;
    for (;;) {
      r = next();
      if (!isAlphaNumeric(r)) {
        backup();
        break;
      }
    }
    if (!atTerminator()) return errorf("bad character " + runeName(r));
    emit(typ);
    return State::Inside;
  }

  State lexChar() {
    for (;;) {
      uint32_t r = next();
      if (r == '\\') {
        uint32_t e = next();
        if (e != kEof && e != '\n') continue;
        return errorf("unterminated character constant");
      }
      if (r == kEof || r == '\n') return errorf("unterminated character constant");
      if (r == '\'') break;
    }
    emit(Item::CharConstant);
    return State::Inside;
  }

  State lexNumber() {
    if (!scanNumber()) return errorf("bad number syntax: " + quote(in_.substr(start_, pos_ - start_)));
    // A sign right after a number can only belong to a complex constant such as 1+2i, so 1-2 is
    // bad syntax and not two tokens.
    uint32_t sign = peek();
    if (sign == '+' || sign == '-') {
      if (!scanNumber() || in_[pos_ - 1] != 'i')
        return errorf("bad number syntax: " + quote(in_.substr(start_, pos_ - start_)));
      emit(Item::Complex);
    } else {
      emit(Item::Number);
    }
    return State::Inside;
  }

  bool scanNumber() {
    accept("+-");
    std::string_view digits = "0123456789_";
    if (accept("0")) {
      if (accept("xX")) digits = "0123456789abcdefABCDEF_";
      else if (accept("oO")) digits = "01234567_";
      else if (accept("bB")) digits = "01_";
    }
    acceptRun(digits);
    if (accept(".")) acceptRun(digits);
    // The length of digits tells the base: 11 is the decimal set and 23 the hex set. In hex e is a
    // digit, so the exponent there is marked by p.
    if (digits.size() == 11 && accept("eE")) {
      accept("+-");
      acceptRun("0123456789_");
    }
    if (digits.size() == 23 && accept("pP")) {
      accept("+-");
      acceptRun("0123456789_");
    }
    accept("i");
    // One more character is taken only to show it in the message, so 3x is reported as "3x".
    if (isAlphaNumeric(peek())) {
      next();
      return false;
    }
    return true;
  }

  // Only finds the closing quote. A backslash makes the next character part of the string, so an
  // escaped quote doesn't end it. The escapes are checked and decoded later by unquote.
  State lexQuote() {
    for (;;) {
      uint32_t r = next();
      if (r == '\\') {
        uint32_t e = next();
        if (e != kEof && e != '\n') continue;
        return errorf("unterminated quoted string");
      }
      if (r == kEof || r == '\n') return errorf("unterminated quoted string");
      if (r == '"') break;
    }
    emit(Item::String);
    return State::Inside;
  }

  // A raw string has no escapes and may span lines, so only a backquote or the end of input stops
  // it.
  State lexRawQuote() {
    for (;;) {
      uint32_t r = next();
      if (r == kEof) return errorf("unterminated raw quoted string");
      if (r == '`') break;
    }
    emit(Item::RawString);
    return State::Inside;
  }

  std::string_view in_;
  size_t pos_ = 0, start_ = 0;
  bool atEof_ = false;
  int parenDepth_ = 0;
  int line_ = 1, startLine_ = 1;
  std::vector<Token> items_;
};

// ---- literals

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// strconv.UnquoteChar's escapes, for one character at s[i] (quote is the quote in use).
bool unquoteChar(std::string_view s, size_t& i, char q, std::string& out) {
  unsigned char c = static_cast<unsigned char>(s[i]);
  if (c == static_cast<unsigned char>(q) && (q == '\'' || q == '"')) return false;
  if (c >= 0x80) {
    auto [r, w] = decodeRune(s.substr(i));
    if (r == 0xFFFD && w == 1) return false;
    out.append(s.substr(i, w));
    i += w;
    return true;
  }
  if (c != '\\') {
    out += static_cast<char>(c);
    i++;
    return true;
  }
  if (i + 1 >= s.size()) return false;
  char e = s[i + 1];
  i += 2;
  switch (e) {
    case 'a': out += '\a'; return true;
    case 'b': out += '\b'; return true;
    case 'f': out += '\f'; return true;
    case 'n': out += '\n'; return true;
    case 'r': out += '\r'; return true;
    case 't': out += '\t'; return true;
    case 'v': out += '\v'; return true;
    case '\\': out += '\\'; return true;
    case '\'': case '"':
      if (e != q) return false;
      out += e;
      return true;
    case 'x': case 'u': case 'U': {
      size_t n = e == 'x' ? 2 : e == 'u' ? 4 : 8;
      if (i + n > s.size()) return false;
      uint32_t v = 0;
      for (size_t k = 0; k < n; k++) {
        int d = hexValue(s[i + k]);
        if (d < 0) return false;
        v = v * 16 + static_cast<uint32_t>(d);
      }
      i += n;
      if (e == 'x') {
        out += static_cast<char>(v);
        return true;
      }
      if (v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF)) return false;
      out += encodeRune(v);
      return true;
    }
    case '0': case '1': case '2': case '3': case '4': case '5': case '6': case '7': {
      if (i + 2 > s.size()) return false;
      uint32_t v = static_cast<uint32_t>(e - '0');
      for (size_t k = 0; k < 2; k++) {
        char d = s[i + k];
        if (d < '0' || d > '7') return false;
        v = v * 8 + static_cast<uint32_t>(d - '0');
      }
      // Three octal digits reach 511, but the result has to fit one byte: \377 is 255 and passes,
      // \400 is 256 and doesn't.
      if (v > 255) return false;
      i += 2;
      out += static_cast<char>(v);
      return true;
    }
  }
  return false;
}

// strconv.Unquote for "…" and `…`.
bool unquote(std::string_view s, std::string& out) {
  out.clear();
  if (s.size() < 2) return false;
  char q = s.front();
  if (q != s.back()) return false;
  s = s.substr(1, s.size() - 2);
  if (q == '`') {
    if (s.find('`') != std::string_view::npos) return false;
    // Carriage returns are dropped, so the value of a raw string doesn't depend on the line
    // endings of the source.
    for (char c : s)
      if (c != '\r') out += c;
    return true;
  }
  if (q != '"') return false;
  if (s.find('\n') != std::string_view::npos) return false;
  for (size_t i = 0; i < s.size();) {
    if (!unquoteChar(s, i, q, out)) return false;
  }
  return true;
}

// strconv.ParseUint(s, 0, 64), underscores as Go allows them only after a base prefix.
bool parseUint0(std::string_view s, uint64_t& out) {
  if (s.empty()) return false;
  int base = 10;
  bool prefixed = false;
  // A leading 0 picks the base: 0x1F is hex, 0b101 binary, and 0o17 and 017 are both octal for 15.
  // A lone 0 has nothing left after its prefix and is answered at once.
  if (s[0] == '0') {
    if (s.size() >= 3 && (s[1] == 'x' || s[1] == 'X')) base = 16, s.remove_prefix(2), prefixed = true;
    else if (s.size() >= 3 && (s[1] == 'o' || s[1] == 'O')) base = 8, s.remove_prefix(2), prefixed = true;
    else if (s.size() >= 3 && (s[1] == 'b' || s[1] == 'B')) base = 2, s.remove_prefix(2), prefixed = true;
    else base = 8, s.remove_prefix(1), prefixed = true;
    if (s.empty()) {
      out = 0;
      return base == 8;
    }
  }
  uint64_t v = 0;
  char last = prefixed ? '_' : '!';
  for (char c : s) {
    if (c == '_') {
      if (!prefixed || last == '_' ) return false;
      last = c;
      continue;
    }
    int d = hexValue(c);
    if (d < 0 || d >= base) return false;
    // Tests before multiplying, as the product could wrap. In base 10 the largest v that can still
    // take the digit 5 is 1844674407370955161, which gives exactly the uint64 maximum.
    if (v > (std::numeric_limits<uint64_t>::max() - static_cast<uint64_t>(d)) / static_cast<uint64_t>(base))
      return false;
    v = v * static_cast<uint64_t>(base) + static_cast<uint64_t>(d);
    last = c;
  }
  if (last == '_') return false;
  out = v;
  return true;
}

bool parseInt0(std::string_view s, int64_t& out) {
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  uint64_t u;
  if (!parseUint0(s, u)) return false;
  // The negative side reaches one further than the positive. For -9223372036854775808 u is 2^63,
  // and 0 - u, computed unsigned, has the bits of the smallest int64.
  if (neg) {
    if (u > uint64_t(1) << 63) return false;
    out = static_cast<int64_t>(0 - u);
  } else {
    if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return false;
    out = static_cast<int64_t>(u);
  }
  return true;
}

// Decimal floats only (Go also reads hex floats and underscores; templates here
// have no use for them, and refusing one is an error, never a wrong value).
bool parseFloat(std::string_view s, double& out) {
  std::string_view body = s;
  if (!body.empty() && (body[0] == '+' || body[0] == '-')) body.remove_prefix(1);
  if (body.empty()) return false;
  // from_chars would also take words such as inf and nan; this test leaves only decimal spellings.
  for (char c : body)
    if (!((c >= '0' && c <= '9') || c == '.' || c == 'e' || c == 'E' || c == '+' || c == '-')) return false;
  std::string tmp(s);
  // from_chars takes a leading minus but not a plus. It must then consume the whole text, so 1.2.3
  // fails.
  if (tmp[0] == '+') tmp.erase(0, 1);
  auto [p, ec] = std::from_chars(tmp.data(), tmp.data() + tmp.size(), out);
  if (p != tmp.data() + tmp.size()) return false;
  return ec == std::errc() && std::isfinite(out);
}

// Thrown by Parser::errorf at whatever depth of the grammar and turned into an Err by parse().
struct ParseError {
  std::string message;
};

// Parsing and running recurse once per level of parentheses and conditionals; a bound
// keeps a hostile template from exhausting the stack.
constexpr int kMaxNesting = 1000;

class Parser {
 public:
  Parser(TemplateTree& tree, std::vector<Token> tokens) : t_(tree), toks_(std::move(tokens)) {}

  Status parse() {
    try {
      Node& root = newNode(NodeType::List, peek().pos);
      t_.root = &root;
      while (peek().type != Item::Eof) {
        // A definition is refused before the grammar sees it. That takes a look at the token
        // behind the delimiter, so both are put back afterwards; the spaces between them are lost,
        // but action() skips those anyway.
        if (peek().type == Item::LeftDelim) {
          Token delim = next();
          if (nextNonSpace().type == Item::Define) errorf("define is not supported in stack templates");
          backup2(delim);
        }
        const Node* n = textOrAction();
        // itemList keeps the else and end that belong to an if, so one that surfaces here has no
        // if to close.
        if (n->type == NodeType::End || n->type == NodeType::Else) errorf("unexpected " + nodeString(*n));
        if (n->type != NodeType::Comment) root.kids.push_back(n);
      }
      return Ok();
    } catch (const ParseError& e) {
      return Err(e.message);
    }
  }

 private:
  // ---- token buffer, as Go's
  Token next() {
    // Pending tokens are handed out from the highest index down; token_[0] is the newest one read
    // from the list.
    if (peekCount_ > 0) peekCount_--;
    else token_[0] = lexNext();
    return token_[peekCount_];
  }
  // Makes the token just taken pending again. It may follow next() or nextNonSpace() but not a
  // peek, which has already left its token pending.
  void backup() { peekCount_++; }
  // Puts t1 back in front of the token just read: token_[1] is handed out first and token_[0]
  // after it.
  void backup2(Token t1) {
    token_[1] = std::move(t1);
    peekCount_ = 2;
  }
  void backup3(Token t2, Token t1) {
    token_[1] = std::move(t1);
    token_[2] = std::move(t2);
    peekCount_ = 3;
  }
  Token peek() {
    if (peekCount_ > 0) return token_[peekCount_ - 1];
    peekCount_ = 1;
    token_[0] = lexNext();
    return token_[0];
  }
  Token nextNonSpace() {
    Token t;
    do t = next();
    while (t.type == Item::Space);
    return t;
  }
  // Drops the spaces for good, so it must not be used where a space still has to separate two
  // operands.
  Token peekNonSpace() {
    Token t = nextNonSpace();
    backup();
    return t;
  }
  // Past the end it repeats the last token, so the parser keeps seeing Eof or Error however far it
  // reads.
  Token lexNext() {
    if (at_ < toks_.size()) return toks_[at_++];
    return toks_.empty() ? Token{} : toks_.back();
  }

  // The line is that of the newest token read, which may be a look-ahead token.
  [[noreturn]] void errorf(const std::string& msg) {
    throw ParseError{"template: " + t_.name + ":" + std::to_string(token_[0].line) + ": " + msg};
  }
  [[noreturn]] void unexpected(const Token& tok, const std::string& context) {
    if (tok.type == Item::Error) {
      std::string extra;
      if (actionLine_ != 0 && actionLine_ != tok.line) {
        // Adds the line where the action began to the lexer's message. "unclosed action" already
        // ends in that word, so the repeated " in action" is cut and the result reads "unclosed
        // action started at NAME:3".
        extra = " in action started at " + t_.name + ":" + std::to_string(actionLine_);
        if (tok.val.size() >= 7 && tok.val.compare(tok.val.size() - 7, 7, " action") == 0)
          extra = extra.substr(std::string(" in action").size());
      }
      errorf(tok.val + extra);
    }
    errorf("unexpected " + tokenString(tok) + " in " + context);
  }
  Token expect(Item want, const std::string& context) {
    Token tok = nextNonSpace();
    if (tok.type != want) unexpected(tok, context);
    return tok;
  }

  // The tree owns the nodes, and they point to each other. Callers hold the returned reference
  // while nested calls add more nodes, so t_.nodes has to be a container that doesn't move its
  // elements as it grows.
  Node& newNode(NodeType type, size_t pos) {
    Node& n = t_.nodes.emplace_back();
    n.type = type;
    n.pos = pos;
    return n;
  }

  // ---- grammar
  std::pair<Node*, const Node*> itemList() {
    // Reads up to an end or else and returns that node beside the list without adding it, so that
    // ifControl can decide what it closes.
    Node& list = newNode(NodeType::List, peekNonSpace().pos);
    while (peekNonSpace().type != Item::Eof) {
      const Node* n = textOrAction();
      if (n->type == NodeType::End || n->type == NodeType::Else) return {&list, n};
      if (n->type != NodeType::Comment) list.kids.push_back(n);
    }
    errorf("unexpected EOF");
  }

  const Node* textOrAction() {
    Token tok = nextNonSpace();
    switch (tok.type) {
      case Item::Text: {
        Node& n = newNode(NodeType::Text, tok.pos);
        n.text = tok.val;
        return &n;
      }
      case Item::LeftDelim: {
        actionLine_ = tok.line;
        const Node* n = action();
        actionLine_ = 0;
        return n;
      }
      default:
        unexpected(tok, "input");
    }
  }

  const Node* action() {
    Token tok = nextNonSpace();
    switch (tok.type) {
      case Item::Else: return elseControl();
      case Item::End: return endControl();
      case Item::If: return ifControl();
      case Item::Block: case Item::Range: case Item::Template: case Item::With:
        errorf(tok.val + " is not supported in stack templates");
      default:
        break;
    }
    // Not a control word, so the token goes back and the whole action is read as one pipeline.
    backup();
    Token t = peek();
    Node& n = newNode(NodeType::Action, t.pos);
    n.pipe = pipeline("command", Item::RightDelim);
    return &n;
  }

  // Counts one level for as long as it lives, so the depth falls again on a return or an
  // exception. pipeline and ifControl each hold one, which bounds parentheses and conditionals
  // together.
  struct Nest {
    Parser& p;
    explicit Nest(Parser& parser) : p(parser) {
      if (++p.depth_ > kMaxNesting) p.errorf("nesting deeper than " + std::to_string(kMaxNesting) + " levels");
    }
    ~Nest() { p.depth_--; }
  };

  // Collects commands until end, which it consumes: the closing delimiter for an action or an if,
  // the right parenthesis for a nested pipeline. command() swallows a | but puts a closing token
  // back, so this loop gets to see it.
  const Node* pipeline(const std::string& context, Item end) {
    Nest nest(*this);
    Token tok = peekNonSpace();
    Node& pipe = newNode(NodeType::Pipe, tok.pos);
    if (Token v = peekNonSpace(); v.type == Item::Variable) {
      errorf("variables are not supported in stack templates");
    }
    for (;;) {
      Token t = nextNonSpace();
      if (t.type == end) {
        checkPipeline(pipe, context);
        return &pipe;
      }
      switch (t.type) {
        case Item::Bool: case Item::CharConstant: case Item::Complex: case Item::Dot:
        case Item::Field: case Item::Identifier: case Item::Number: case Item::Nil:
        case Item::RawString: case Item::String: case Item::Variable: case Item::LeftParen:
          backup();
          pipe.kids.push_back(command());
          break;
        default:
          unexpected(t, context);
      }
    }
  }

  // A constant can open a pipeline but can't receive a value, so "a" | upper passes and .x | "a"
  // fails at stage 2. A field in a later stage gets through here and fails when it is run.
  void checkPipeline(const Node& pipe, const std::string& context) {
    if (pipe.kids.empty()) errorf("missing value for " + context);
    for (size_t i = 1; i < pipe.kids.size(); i++) {
      switch (pipe.kids[i]->kids[0]->type) {
        case NodeType::Bool: case NodeType::Dot: case NodeType::Nil: case NodeType::Number:
        case NodeType::String:
          errorf("non executable command in pipeline stage " + std::to_string(i + 1));
        default:
          break;
      }
    }
  }

  const Node* ifControl() {
    Nest nest(*this);
    const Node* pipe = pipeline("if", Item::RightDelim);
    auto [list, next] = itemList();
    const Node* elseList = nullptr;
    if (next->type == NodeType::Else) {
      // An else if becomes an If alone in the else list. The nested call consumes the end they
      // share, so this level must not look for one. Each else if adds a level of nesting.
      if (peek().type == Item::If) {
        this->next();
        Node& el = newNode(NodeType::List, next->pos);
        el.kids.push_back(ifControl());
        elseList = &el;
      } else {
        auto [el, end] = itemList();
        // Only an end may close the else branch, so a second else is refused.
        if (end->type != NodeType::End) errorf("expected end; found " + nodeString(*end));
        elseList = el;
      }
    }
    Node& n = newNode(NodeType::If, pipe->pos);
    n.pipe = pipe;
    n.list = list;
    n.elseList = elseList;
    return &n;
  }

  const Node* endControl() {
    Token t = expect(Item::RightDelim, "end");
    return &newNode(NodeType::End, t.pos);
  }

  const Node* elseControl() {
    Token p = peekNonSpace();
    // The if is looked at but not consumed, because ifControl tests for it to tell else if from a
    // plain else.
    if (p.type == Item::If) return &newNode(NodeType::Else, p.pos);
    Token t = expect(Item::RightDelim, "else");
    return &newNode(NodeType::Else, t.pos);
  }

  // After an operand only a Space, a | or a closing token may follow, so "a""b" is refused. A
  // space before the closing token causes one more round, in which operand() finds nothing and
  // returns null.
  const Node* command() {
    Node& cmd = newNode(NodeType::Command, peekNonSpace().pos);
    for (;;) {
      peekNonSpace();
      if (const Node* op = operand()) cmd.kids.push_back(op);
      Token t = next();
      if (t.type == Item::Space) continue;
      if (t.type == Item::RightDelim || t.type == Item::RightParen) {
        backup();
      } else if (t.type != Item::Pipe) {
        unexpected(t, "operand");
      }
      break;
    }
    if (cmd.kids.empty()) errorf("empty command");
    return &cmd;
  }

  // Joins a term and the Field tokens directly behind it into one node. peek, unlike peekNonSpace,
  // still sees spaces, so .a.b is one operand and .a .b are two.
  const Node* operand() {
    const Node* node = term();
    if (!node) return nullptr;
    if (peek().type == Item::Field) {
      Node& chain = newNode(NodeType::Chain, peek().pos);
      chain.pipe = node;
      while (peek().type == Item::Field) {
        std::string f = next().val;  // ".name"
        size_t start = 1;
        for (;;) {
          size_t dot = f.find('.', start);
          chain.idents.push_back(f.substr(start, dot - start));
          if (dot == std::string::npos) break;
          start = dot + 1;
        }
      }
      switch (node->type) {
        case NodeType::Field: {
          // A field after a field is merged into one Field node with all the names. It takes the
          // position of the second token, so an error in .a.b points at .b.
          Node& fld = newNode(NodeType::Field, chain.pos);
          fld.idents = node->idents;
          fld.idents.insert(fld.idents.end(), chain.idents.begin(), chain.idents.end());
          return &fld;
        }
        case NodeType::Bool: case NodeType::String: case NodeType::Number: case NodeType::Nil:
        case NodeType::Dot:
          errorf("unexpected . after term " + quote(nodeString(*node)));
        default:
          return &chain;
      }
    }
    return node;
  }

  const Node* term() {
    // Reads one operand without the fields behind it. A token that can't start one is put back and
    // null is returned, which leaves the judgment to the caller.
    Token t = nextNonSpace();
    switch (t.type) {
      case Item::Identifier: {
        if (!isFunction(t.val)) errorf("function " + quote(t.val) + " not defined");
        Node& n = newNode(NodeType::Identifier, t.pos);
        n.text = t.val;
        return &n;
      }
      case Item::Dot: return &newNode(NodeType::Dot, t.pos);
      case Item::Nil: return &newNode(NodeType::Nil, t.pos);
      case Item::Variable: errorf("variables are not supported in stack templates");
      case Item::Field: {
        Node& n = newNode(NodeType::Field, t.pos);
        size_t start = 1;
        for (;;) {
          size_t dot = t.val.find('.', start);
          n.idents.push_back(t.val.substr(start, dot - start));
          if (dot == std::string::npos) break;
          start = dot + 1;
        }
        return &n;
      }
      case Item::Bool: {
        Node& n = newNode(NodeType::Bool, t.pos);
        n.boolean = t.val == "true";
        return &n;
      }
      case Item::CharConstant: case Item::Complex: case Item::Number:
        return number(t);
      case Item::LeftParen:
        return pipeline("parenthesized pipeline", Item::RightParen);
      case Item::String: case Item::RawString: {
        Node& n = newNode(NodeType::String, t.pos);
        // Both forms are kept: quoted is what error messages show, and the decoded text is what
        // the evaluator uses.
        n.quoted = t.val;
        if (!unquote(t.val, n.text)) errorf("invalid syntax");
        return &n;
      }
      default:
        backup();
        return nullptr;
    }
  }

  const Node* number(const Token& t) {
    Node& n = newNode(NodeType::Number, t.pos);
    n.text = t.val;
    if (t.type == Item::Complex || (!t.val.empty() && t.val.back() == 'i'))
      errorf("complex numbers are not supported in stack templates");
    if (t.type == Item::CharConstant) {
      std::string out;
      size_t i = 1;
      std::string_view body(t.val);
      // i starts after the opening quote and must end exactly at the closing one, so '' and 'ab'
      // are both refused.
      if (body.size() < 3 || !unquoteChar(body.substr(0, body.size() - 1), i, '\'', out) ||
          i != body.size() - 1)
        errorf("malformed character constant: " + t.val);
      auto [r, w] = decodeRune(out);
      if (out.size() != w && out.size() != 1) errorf("malformed character constant: " + t.val);
      // A lone byte stands for its own value, so 'a' is 97 and '\xff' is 255; decoding the latter
      // as UTF-8 would give the replacement character.
      uint32_t rune = out.size() == 1 ? static_cast<unsigned char>(out[0]) : r;
      n.isInt = n.isUint = n.isFloat = true;
      n.intValue = rune;
      n.floatValue = rune;
      return &n;
    }
    uint64_t u = 0;
    if (parseUint0(t.val, u)) n.isUint = true;
    int64_t i = 0;
    if (parseInt0(t.val, i)) {
      n.isInt = true;
      n.intValue = i;
    }
    if (n.isInt) {
      n.isFloat = true;
      n.floatValue = static_cast<double>(n.intValue);
    } else if (n.isUint) {
      n.isFloat = true;
      n.floatValue = static_cast<double>(u);
    } else {
      double f;
      if (parseFloat(t.val, f)) {
        // Digits without a point or exponent that fit no integer type but do parse as a float,
        // such as 99999999999999999999, are reported as an overflow and not silently rounded.
        if (t.val.find_first_of(".eEpP") == std::string::npos) errorf("integer overflow: " + quote(t.val));
        n.isFloat = true;
        n.floatValue = f;
        // A whole float within range counts as an int too, which lets 4.0 serve as an indent
        // count. The upper bound is exclusive because 2^63 doesn't fit int64 and the cast would be
        // undefined.
        if (f >= -9.2233720368547758e18 && f < 9.2233720368547758e18 &&
            static_cast<double>(static_cast<int64_t>(f)) == f) {
          n.isInt = true;
          n.intValue = static_cast<int64_t>(f);
        }
      }
    }
    if (!n.isInt && !n.isUint && !n.isFloat) errorf("illegal number syntax: " + quote(t.val));
    return &n;
  }

  static bool isFunction(std::string_view name) {
    // Must match kFunctions in the evaluator; checking here refuses an unknown name even in a
    // branch that would not be run.
    static constexpr std::string_view kNames[] = {
        "and", "or", "not", "eq", "ne", "quote", "toJson", "b64enc", "default",
        "lower", "upper", "trim", "indent", "nindent",
    };
    for (auto k : kNames)
      if (k == name) return true;
    return false;
  }

  TemplateTree& t_;
  std::vector<Token> toks_;
  size_t at_ = 0;
  Token token_[3];
  int peekCount_ = 0;
  int actionLine_ = 0;
  int depth_ = 0;
};

// Rebuilds source text from the tree for error messages, so the spacing is normalized: {{ .a|lower
// }} comes back as {{.a | lower}}. An else if is written as an if inside an else, with two ends.
void writeNode(const Node& n, std::string& out) {
  switch (n.type) {
    case NodeType::Text: out += n.text; break;
    case NodeType::Action:
      out += "{{";
      writeNode(*n.pipe, out);
      out += "}}";
      break;
    case NodeType::If:
      out += "{{if ";
      writeNode(*n.pipe, out);
      out += "}}";
      writeNode(*n.list, out);
      if (n.elseList) {
        out += "{{else}}";
        writeNode(*n.elseList, out);
      }
      out += "{{end}}";
      break;
    case NodeType::List:
      for (const Node* k : n.kids) writeNode(*k, out);
      break;
    case NodeType::Pipe:
      for (size_t i = 0; i < n.kids.size(); i++) {
        if (i) out += " | ";
        writeNode(*n.kids[i], out);
      }
      break;
    case NodeType::Command:
      for (size_t i = 0; i < n.kids.size(); i++) {
        if (i) out += ' ';
        // A Pipe inside a command comes from parentheses, so they are put back.
        if (n.kids[i]->type == NodeType::Pipe) {
          out += '(';
          writeNode(*n.kids[i], out);
          out += ')';
        } else {
          writeNode(*n.kids[i], out);
        }
      }
      break;
    case NodeType::Field:
      for (const auto& id : n.idents) out += "." + id;
      break;
    case NodeType::Chain:
      if (n.pipe->type == NodeType::Pipe) {
        out += '(';
        writeNode(*n.pipe, out);
        out += ')';
      } else {
        writeNode(*n.pipe, out);
      }
      for (const auto& id : n.idents) out += "." + id;
      break;
    case NodeType::Dot: out += '.'; break;
    case NodeType::Nil: out += "nil"; break;
    case NodeType::Bool: out += n.boolean ? "true" : "false"; break;
    case NodeType::Number: out += n.text; break;
    case NodeType::String: out += n.quoted; break;
    case NodeType::Identifier: out += n.text; break;
    case NodeType::End: out += "{{end}}"; break;
    case NodeType::Else: out += "{{else}}"; break;
    case NodeType::Comment: break;
  }
}

}  // namespace

std::string nodeString(const Node& n) {
  std::string out;
  writeNode(n, out);
  return out;
}

}  // namespace detail

Result<StackTemplate> parseStackTemplate(std::string_view name, std::string_view text) {
  auto tree = std::make_shared<detail::TemplateTree>();
  tree->name = std::string(name);
  tree->text = std::string(text);
  // Lexes the tree's own copy of the text, which must be in place first: the lexer holds a view of
  // it, and errors at run time count their lines in it. A lexer error isn't visible here; it is
  // the last token, and parse() returns it when it gets that far.
  detail::Lexer lexer(tree->text);
  detail::Parser parser(*tree, lexer.run());
  TW_TRY(parser.parse());
  StackTemplate t;
  t.tree_ = std::move(tree);
  return t;
}

const std::string& StackTemplate::name() const { return tree_->name; }

}  // namespace tw
