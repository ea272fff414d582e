/*
 * Parses a line-oriented script into a Script of Steps plus a list of registered module names.
 * Text is split into lines, and blank lines and lines starting with '#' are skipped. Each other
 * line is tokenized into words, quoted texts, parentheses and commas. Its first word selects a
 * step through the commands table, and parseStep reads the rest of the line with the Line cursor,
 * building value Terms with valueTerm (literals, $variables, env: names, or texts holding ${...}
 * pieces). Any malformed input throws Failure, and the first one ends parsing with "file:line:
 * message".
 */
#include "platform/host/Script.h"

#include <cctype>
#include <charconv>
#include <cmath>
#include <map>

namespace kestrel::host {

namespace {

using foundation::Value;

// A word is any run of other characters, so "=", "==" and "M.f" are words too.
struct Token {
  enum class Kind { word, text, open, close, comma };
  Kind kind;
  std::string value;  // word, or the text's raw content (escapes resolved later)
};

// Thrown by every parsing function below. It is caught only in parseScript.
struct Failure {
  std::string message;
};

// Names are ASCII letters, digits and underscores, and do not start with a digit. The unsigned
// char cast keeps negative chars out of isalpha's undefined range.
bool isNameStart(char c) { return std::isalpha(static_cast<unsigned char>(c)) || c == '_'; }
bool isNameChar(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }

bool isName(std::string_view s) {
  if (s.empty() || !isNameStart(s[0])) return false;
  for (char c : s)
    if (!isNameChar(c)) return false;
  return true;
}

// Splits "a.b.c" into its parts; none when a part is not a name.
std::optional<std::vector<std::string>> dottedNames(std::string_view s) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (true) {
    auto dot = s.find('.', start);
    auto part =
        s.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (!isName(part)) return std::nullopt;
    parts.emplace_back(part);
    if (dot == std::string_view::npos) return parts;
    start = dot + 1;
  }
}

// Example: x = M.f(1, "a b") gives the words x, = and M.f, then open, word 1, comma, text "a b",
// close.
std::vector<Token> tokenize(std::string_view line) {
  std::vector<Token> tokens;
  std::size_t i = 0;
  while (i < line.size()) {
    char c = line[i];
    if (c == ' ' || c == '\t' || c == '\r') {
      ++i;
    } else if (c == '(' || c == ')' || c == ',') {
      tokens.push_back({c == '('   ? Token::Kind::open
                        : c == ')' ? Token::Kind::close
                                   : Token::Kind::comma,
                        {}});
      ++i;
    } else if (c == '"') {
      std::string raw;
      ++i;
      bool closed = false;
      while (i < line.size()) {
        // A backslash and the character after it are kept together, so \" does not close the text.
        // textTerm resolves them later.
        if (line[i] == '\\' && i + 1 < line.size()) {
          raw += line[i];
          raw += line[i + 1];
          i += 2;
        } else if (line[i] == '"') {
          closed = true;
          ++i;
          break;
        } else {
          raw += line[i++];
        }
      }
      if (!closed) throw Failure{"unterminated text"};
      tokens.push_back({Token::Kind::text, std::move(raw)});
    } else {
      // A word ends only at whitespace, a parenthesis, a comma or a quote, so "x=1" is a single
      // word and "=" stands alone only when spaced.
      std::size_t start = i;
      while (i < line.size() && line[i] != ' ' && line[i] != '\t' && line[i] != '\r' &&
             line[i] != '(' && line[i] != ')' && line[i] != ',' && line[i] != '"')
        ++i;
      tokens.push_back({Token::Kind::word, std::string(line.substr(start, i - start))});
    }
  }
  return tokens;
}

// Splits the text into literal pieces and variable pieces. Example: "Hi ${user.name}!" gives the
// literal "Hi ", then the variable user with keys {"name"}, then the literal "!".
Term textTerm(const std::string& raw) {
  Term t;
  t.kind = Term::Kind::text;
  std::string current;
  auto flush = [&] {
    if (current.empty()) return;
    t.pieces.push_back({false, std::move(current), {}});
    current.clear();
  };
  for (std::size_t i = 0; i < raw.size(); ++i) {
    char c = raw[i];
    if (c == '\\') {
      char e = raw[++i];  // the tokenizer keeps escapes whole
      switch (e) {
        case '"':
          current += '"';
          break;
        case '\\':
          current += '\\';
          break;
        case 'n':
          current += '\n';
          break;
        case 't':
          current += '\t';
          break;
        // The escaped '$' goes straight into the literal, and the ${ test below never sees it. So
        // \${x} stays the plain text "${x}".
        case '$':
          current += '$';
          break;
        default:
          throw Failure{std::string("unknown escape \\") + e + " in text"};
      }
    } else if (c == '$' && i + 1 < raw.size() && raw[i + 1] == '{') {
      // The first '}' closes the reference, and its content must be a dotted name.
      auto close = raw.find('}', i + 2);
      if (close == std::string::npos) throw Failure{"unterminated ${...} in text"};
      auto names = dottedNames(std::string_view(raw).substr(i + 2, close - i - 2));
      if (!names)
        throw Failure{"bad variable in ${...}: \"" + raw.substr(i + 2, close - i - 2) + "\""};
      // The literal so far is flushed first, which keeps the pieces in source order.
      flush();
      Term::Piece p{true, names->front(), {names->begin() + 1, names->end()}};
      t.pieces.push_back(std::move(p));
      i = close;
    } else {
      current += c;
    }
  }
  flush();
  return t;
}

// A word without '.', 'e' or 'E' must be a whole int64: "42" and "-7" parse, while
// "9223372036854775808" overflows and gives none. Any other word must be a finite double, so "2e3"
// is a double even though it is whole. from_chars takes no leading '+', so "+1" gives none.
std::optional<Value> number(std::string_view w) {
  if (w.empty()) return std::nullopt;
  bool real = w.find_first_of(".eE") != std::string_view::npos;
  if (!real) {
    std::int64_t v = 0;
    auto [p, ec] = std::from_chars(w.data(), w.data() + w.size(), v);
    if (ec == std::errc() && p == w.data() + w.size()) return Value(v);
    return std::nullopt;
  }
  double d = 0;
  auto [p, ec] = std::from_chars(w.data(), w.data() + w.size(), d);
  if (ec == std::errc() && p == w.data() + w.size() && std::isfinite(d)) return Value(d);
  return std::nullopt;
}

// Tries the forms in this order: quoted text, true/false, null, a number, $variable, then
// env:NAME. Anything else is an error that hints at the quotes.
Term valueTerm(const Token& token) {
  if (token.kind == Token::Kind::text) return textTerm(token.value);
  if (token.kind != Token::Kind::word) throw Failure{"expected a value"};
  const std::string& w = token.value;
  Term t;
  if (w == "true" || w == "false") {
    t.literal = Value(w == "true");
  } else if (w == "null") {
    t.literal = Value();
  } else if (auto n = number(w)) {
    t.literal = *n;
  } else if (w.starts_with('$')) {
    // "$cfg.rate" becomes the variable cfg with keys {"rate"}.
    auto names = dottedNames(std::string_view(w).substr(1));
    if (!names) throw Failure{"bad variable \"" + w + "\""};
    t.kind = Term::Kind::variable;
    t.name = names->front();
    t.keys.assign(names->begin() + 1, names->end());
  } else if (w.starts_with("env:")) {
    // A bare "env:" and any name containing '=' are refused.
    if (w.size() == 4 || w.find_first_of("=") != std::string::npos)
      throw Failure{"bad environment variable \"" + w + "\""};
    t.kind = Term::Kind::environment;
    t.name = w.substr(4);
  } else {
    throw Failure{"expected a value, got \"" + w + "\" (texts go in double quotes)"};
  }
  return t;
}

// "250ms" gives 250, "1.5s" gives 1500, and a bare "2" is read as seconds and gives 2000.
std::chrono::milliseconds duration(const Token& token) {
  const std::string& w = token.value;
  std::string_view digits = w;
  double scale = 1000;
  // "ms" is tested before "s" because "ms" also ends in 's'.
  if (w.ends_with("ms")) {
    digits.remove_suffix(2);
    scale = 1;
  } else if (w.ends_with('s')) {
    digits.remove_suffix(1);
  }
  double v = -1;
  // A non-word token, a sign, or trailing characters such as "10m" leave v at -1, which is
  // rejected below.
  if (token.kind == Token::Kind::word && !digits.empty() && digits[0] != '-' && digits[0] != '+') {
    auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
    if (ec != std::errc() || p != digits.data() + digits.size()) v = -1;
  }
  double ms = v * scale;
  // !(v >= 0) also rejects NaN. The limit of 600000 ms is 10 minutes, and the value is rounded to
  // the nearest millisecond.
  if (!(v >= 0) || !(ms <= 600000))
    throw Failure{"bad duration \"" + w + "\" (e.g. 500ms, 10s; at most 10 minutes)"};
  return std::chrono::milliseconds(static_cast<std::int64_t>(std::llround(ms)));
}

// A cursor over one line's tokens.
class Line {
 public:
  explicit Line(std::vector<Token> tokens) : tokens_(std::move(tokens)) {}
  bool atEnd() const { return pos_ >= tokens_.size(); }
  const Token* peek(std::size_t ahead = 0) const {
    return pos_ + ahead < tokens_.size() ? &tokens_[pos_ + ahead] : nullptr;
  }
  // Running out of tokens throws "missing <what>", so a line that is cut short names what was
  // expected.
  const Token& next(const char* what) {
    if (atEnd()) throw Failure{std::string("missing ") + what};
    return tokens_[pos_++];
  }
  bool peekWord(std::string_view w, std::size_t ahead = 0) const {
    const Token* t = peek(ahead);
    return t && t->kind == Token::Kind::word && t->value == w;
  }
  std::string name(const char* what) {
    const Token& t = next(what);
    if (t.kind != Token::Kind::word || !isName(t.value))
      throw Failure{std::string("expected ") + what + ", got \"" + t.value + "\""};
    return t.value;
  }
  void word(std::string_view w) {
    const Token& t = next(std::string(w).c_str());
    if (t.kind != Token::Kind::word || t.value != w)
      throw Failure{"expected \"" + std::string(w) + "\", got \"" + t.value + "\""};
  }
  void end() {
    if (!atEnd()) throw Failure{"unexpected \"" + describe(*peek()) + "\" at the end of the step"};
  }
  // "NAME =" before the rest of the step, when present.
  std::string optionalTarget() {
    // Looks two tokens ahead, and only a second token "=" makes the first one a target. So "call r
    // = M.f()" sets r, while "call M.f()" leaves the target empty.
    if (peek(1) && peekWord("=", 1)) {
      std::string n = name("a variable name");
      word("=");
      return n;
    }
    return "";
  }
  static std::string describe(const Token& t) {
    switch (t.kind) {
      case Token::Kind::open:
        return "(";
      case Token::Kind::close:
        return ")";
      case Token::Kind::comma:
        return ",";
      case Token::Kind::text:
        return "\"" + t.value + "\"";
      case Token::Kind::word:
        return t.value;
    }
    return "";
  }

 private:
  std::vector<Token> tokens_;
  std::size_t pos_ = 0;
};

// Exactly two parts are required: "M.f" is accepted, while "M" and "M.f.g" are refused.
void member(Line& line, Step& step, const char* what) {
  const Token& t = line.next(what);
  auto names = t.kind == Token::Kind::word ? dottedNames(t.value) : std::nullopt;
  if (!names || names->size() != 2)
    throw Failure{std::string("expected ") + what + " as Module.name, got \"" + Line::describe(t) +
                  "\""};
  step.module = (*names)[0];
  step.member = (*names)[1];
}

// "()" gives no arguments. Otherwise each value must be followed by "," or ")": "f(1,)" fails when
// ")" is read as a value, and a line ending before ")" fails with "missing".
void arguments(Line& line, Step& step) {
  const Token& open = line.next("\"(\" and the arguments");
  if (open.kind != Token::Kind::open)
    throw Failure{"expected \"(\" after " + step.module + "." + step.member};
  if (line.peek() && line.peek()->kind == Token::Kind::close) {
    line.next(")");
    return;
  }
  while (true) {
    step.args.push_back(valueTerm(line.next("an argument")));
    const Token& t = line.next("\")\"");
    if (t.kind == Token::Kind::close) return;
    if (t.kind != Token::Kind::comma) throw Failure{"expected \",\" or \")\" in the arguments"};
  }
}

void optionalLimit(Line& line, Step& step) {
  // An optional "within DURATION" suffix, stored in step.limit.
  if (!line.peekWord("within")) return;
  line.next("within");
  step.limit = duration(line.next("a duration"));
}

// Built once on first use. std::less<> lets parseStep look up a string_view command directly.
const std::map<std::string, Step::Op, std::less<>>& commands() {
  static const std::map<std::string, Step::Op, std::less<>> table{
      {"print", Step::Op::print},        {"let", Step::Op::let},
      {"default", Step::Op::defaultLet}, {"get", Step::Op::get},
      {"call", Step::Op::call},          {"await", Step::Op::await},
      {"listen", Step::Op::listen},      {"unlisten", Step::Op::unlisten},
      {"wait", Step::Op::wait},          {"sleep", Step::Op::sleep},
      {"capture", Step::Op::capture},    {"frames", Step::Op::frames},
      {"ended", Step::Op::ended},        {"save-frame", Step::Op::saveFrame},
      {"play", Step::Op::play},          {"stop-broadcast", Step::Op::stopBroadcast},
      {"expect", Step::Op::expect},      {"report", Step::Op::report},
      {"exit", Step::Op::exit}};
  return table;
}

Step parseStep(Line& line, std::string_view command) {
  auto it = commands().find(command);
  if (it == commands().end()) throw Failure{"unknown step \"" + std::string(command) + "\""};
  Step step;
  step.op = it->second;
  using Op = Step::Op;
  switch (step.op) {
    case Op::print:
      while (!line.atEnd()) step.args.push_back(valueTerm(line.next("a value")));
      break;
    case Op::let:
    case Op::defaultLet:
      step.target = line.name("a variable name");
      line.word("=");
      step.args.push_back(valueTerm(line.next("a value")));
      break;
    case Op::get:
      step.target = line.name("a variable name");
      line.word("=");
      member(line, step, "a constant");
      break;
    case Op::call:
    case Op::await:
      // Both call and await take an optional "NAME =" target, but only await accepts a "within"
      // limit.
      step.target = line.optionalTarget();
      member(line, step, "a function");
      arguments(line, step);
      if (step.op == Op::await) optionalLimit(line, step);
      break;
    case Op::listen:
    case Op::unlisten:
      member(line, step, "an event");
      break;
    case Op::wait:
      step.target = line.optionalTarget();
      member(line, step, "an event");
      optionalLimit(line, step);
      break;
    case Op::sleep:
      step.limit = duration(line.next("a duration"));
      break;
    case Op::capture:
      step.target = line.name("a track name");
      break;
    case Op::frames: {
      step.target = line.name("a track name");
      Term count = valueTerm(line.next("a frame count"));
      // The count must be a literal of integer kind and at least 1, so "2.0", "0" and "$n" are
      // refused.
      if (count.kind != Term::Kind::literal || !count.literal.asInteger() ||
          !count.literal.isNumber() || *count.literal.asInteger() < 1 ||
          count.literal.kind() != Value::Kind::integer)
        throw Failure{"the frame count must be a whole number of at least 1"};
      step.args.push_back(std::move(count));
      optionalLimit(line, step);
      break;
    }
    case Op::ended:
      step.target = line.name("a track name");
      optionalLimit(line, step);
      break;
    case Op::saveFrame:
      step.target = line.name("a track name");
      step.args.push_back(valueTerm(line.next("a file path")));
      break;
    case Op::play:
      step.target = line.optionalTarget();
      step.args.push_back(valueTerm(line.next("the input file")));
      step.args.push_back(valueTerm(line.next("the output file")));
      break;
    case Op::stopBroadcast:
      break;
    case Op::expect:
      step.args.push_back(valueTerm(line.next("a value")));
      // Either a single value, or two values joined by "==" or "!=", whose operator is stored in
      // step.comparison.
      if (line.peekWord("==") || line.peekWord("!=")) {
        step.comparison = line.next("==").value;
        step.args.push_back(valueTerm(line.next("a value to compare with")));
      }
      break;
    case Op::report:
      step.args.push_back(valueTerm(line.next("a file path")));
      break;
    case Op::exit:
      // The status is optional. When given, it must be a literal integer from 0 to 255.
      if (!line.atEnd()) {
        Term status = valueTerm(line.next("a status"));
        if (status.kind != Term::Kind::literal || status.literal.kind() != Value::Kind::integer ||
            *status.literal.asInteger() < 0 || *status.literal.asInteger() > 255)
          throw Failure{"the exit status must be a whole number from 0 to 255"};
        step.args.push_back(std::move(status));
      }
      break;
  }
  // Tokens left over after a complete step are an error, not ignored.
  line.end();
  return step;
}

}  // namespace

std::optional<Script> parseScript(std::string_view text, const std::string& file,
                                  std::string& error) {
  Script script;
  script.file = file;
  int number = 0;
  std::size_t start = 0;
  // The <= bound processes a final line that has no '\n'. Text ending in '\n' yields one empty
  // last line, which is skipped.
  while (start <= text.size()) {
    auto newline = text.find('\n', start);
    std::string_view raw = text.substr(
        start, newline == std::string_view::npos ? std::string_view::npos : newline - start);
    // On the last line, size() + 1 is what ends the loop.
    start = newline == std::string_view::npos ? text.size() + 1 : newline + 1;
    // Blank and comment lines are counted too, so error messages and step.line point at the real
    // file line.
    ++number;
    auto first = raw.find_first_not_of(" \t\r");
    // A '#' marks a comment only as the first non-blank character; after a step it is read as a
    // word.
    if (first == std::string_view::npos || raw[first] == '#') continue;
    try {
      if (raw.find('\0') != std::string_view::npos) throw Failure{"NUL byte in the line"};
      Line line(tokenize(raw));
      const Token& command = line.next("a step");
      if (command.kind != Token::Kind::word) throw Failure{"a step starts with its name"};
      // register is handled here rather than in the commands table. It records a module name, not
      // a Step, so no line number is kept for it.
      if (command.value == "register") {
        std::string name = line.name("a module name");
        line.end();
        script.registered.push_back(std::move(name));
        continue;
      }
      Step step = parseStep(line, command.value);
      step.line = number;
      script.steps.push_back(std::move(step));
    } catch (const Failure& f) {
      // The first error stops the parse. The partial script is dropped, and only the message in
      // error remains.
      error = file + ":" + std::to_string(number) + ": " + f.message;
      return std::nullopt;
    }
  }
  return script;
}

}  // namespace kestrel::host
