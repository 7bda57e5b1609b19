/*
 * Turns path text into drawing calls in two passes. The first cuts the text into command letters
 * and number strings; the second walks those tokens with an index, keeping the command in force,
 * the current point, the subpath's start and the last control point between steps. Number strings
 * are converted only as a command takes them, and a malformed one counts as 0.
 */
#include "app/support/svg_path.h"

#include <cctype>
#include <cstdlib>
#include <optional>

namespace tdx::app::SvgPath {

// Numbers need no separator between them: a minus sign or a second point also starts a new one.
// "M10-5.5.5" gives M, 10, -5.5 and .5, while the minus in "1e-3" stays inside its number.
std::vector<std::string> tokens(std::string_view data) {
  std::vector<std::string> out;
  std::string cur;
  auto flush = [&] {
    if (!cur.empty()) out.push_back(std::exchange(cur, {}));
  };
  for (char c : data) {
    if (std::isalpha(static_cast<unsigned char>(c)) && c != 'e') {
      flush();
      out.emplace_back(1, c);
    } else if (c == '-') {
      if (!cur.empty() && cur.back() != 'e') {
        flush();
        cur = "-";
      } else {
        cur += c;
      }
    } else if (c == '.') {
      if (cur.find('.') != std::string::npos) {
        flush();
        cur = ".";
      } else {
        cur += c;
      }
    } else if (c == ' ' || c == ',') {
      flush();
    } else {
      cur += c;
    }
  }
  flush();
  return out;
}

namespace {

bool isCommand(const std::string& t) { return !t.empty() && std::isalpha(static_cast<unsigned char>(t[0])); }

// A whole token as a decimal number (sign, digits with one point, exponent), else 0.
double number(const std::string& t) {
  size_t i = 0, n = t.size();
  auto digits = [&] {
    size_t from = i;
    while (i < n && std::isdigit(static_cast<unsigned char>(t[i]))) ++i;
    return i - from;
  };
  if (i < n && (t[i] == '+' || t[i] == '-')) ++i;
  size_t mantissa = digits();
  if (i < n && t[i] == '.') {
    ++i;
    mantissa += digits();
  }
  if (mantissa == 0) return 0.0;
  if (i < n && (t[i] == 'e' || t[i] == 'E')) {
    ++i;
    if (i < n && (t[i] == '+' || t[i] == '-')) ++i;
    if (digits() == 0) return 0.0;
  }
  // strtod alone would accept a valid beginning, so a token with anything left over gives 0: "12%"
  // is 0, not 12.
  return i == n ? std::strtod(t.c_str(), nullptr) : 0.0;
}

}  // namespace

QPainterPath parse(std::string_view data) {
  std::vector<std::string> toks = tokens(data);
  QPainterPath path;
  size_t i = 0;
  char cmd = 'M';
  QPointF cur, start, ctrl2;
  bool lastCurve = false;
  // Takes n numbers, or none when fewer are left: the command then ends the path.
  auto take = [&](size_t n) -> std::optional<std::vector<double>> {
    // The index is at most the token count here, so the unsigned subtraction can't wrap.
    if (toks.size() - i < n) return std::nullopt;
    std::vector<double> v;
    for (size_t k = 0; k < n; ++k) v.push_back(number(toks[i++]));
    return v;
  };
  while (i < toks.size()) {
    if (isCommand(toks[i])) cmd = toks[i++][0];
    else if (std::toupper(static_cast<unsigned char>(cmd)) == 'Z') {
      ++i;  // a number after Z with no new command: skipped
      continue;
    }
    bool rel = std::islower(static_cast<unsigned char>(cmd));
    QPointF base = rel ? cur : QPointF();
    switch (std::toupper(static_cast<unsigned char>(cmd))) {
      case 'M': {
        auto v = take(2);
        if (!v) return path;
        cur = start = base + QPointF((*v)[0], (*v)[1]);
        path.moveTo(cur);
        // Further pairs after a move are lines: "m 1 1 2 0" moves to (1,1), then draws to (3,1).
        cmd = rel ? 'l' : 'L';
        lastCurve = false;
        break;
      }
      case 'L': {
        auto v = take(2);
        if (!v) return path;
        cur = base + QPointF((*v)[0], (*v)[1]);
        path.lineTo(cur);
        lastCurve = false;
        break;
      }
      case 'H': {
        auto v = take(1);
        if (!v) return path;
        cur.setX(base.x() + (*v)[0]);
        path.lineTo(cur);
        lastCurve = false;
        break;
      }
      case 'V': {
        auto v = take(1);
        if (!v) return path;
        cur.setY(base.y() + (*v)[0]);
        path.lineTo(cur);
        lastCurve = false;
        break;
      }
      case 'C': {
        auto v = take(6);
        if (!v) return path;
        QPointF c1 = base + QPointF((*v)[0], (*v)[1]);
        ctrl2 = base + QPointF((*v)[2], (*v)[3]);
        cur = base + QPointF((*v)[4], (*v)[5]);
        path.cubicTo(c1, ctrl2, cur);
        lastCurve = true;
        break;
      }
      case 'S': {
        // Mirrors the last curve's second control point about the current point, before both are
        // overwritten: point (10,10) and control (8,6) give (12,14). After anything but a curve it
        // is the current point itself.
        QPointF c1 = lastCurve ? 2 * cur - ctrl2 : cur;
        auto v = take(4);
        if (!v) return path;
        ctrl2 = base + QPointF((*v)[0], (*v)[1]);
        cur = base + QPointF((*v)[2], (*v)[3]);
        path.cubicTo(c1, ctrl2, cur);
        lastCurve = true;
        break;
      }
      case 'Z':
        path.closeSubpath();
        // A relative command after the close counts from the subpath's start, not from the last
        // point drawn.
        cur = start;
        lastCurve = false;
        break;
      default:
        ++i;  // an unknown command and its numbers, a token at a time
        break;
    }
  }
  return path;
}

}  // namespace tdx::app::SvgPath
