"""Turning a statement and its parameters into the one request line the server reads.

A request is one line, so the statement goes out with its line breaks turned into blanks and
its comments left out. Parameters become SQL literals: text as an E'...' string in which every
quote, backslash and control character is escaped, so that no value can end its literal early
or start a new line. Placeholders are found only in the statement's own text, never inside
its quoted strings, quoted names or comments.
"""

import collections.abc
import math

from .exceptions import DataError, NotSupportedError, ProgrammingError

_INT64_MIN = -(2**63)
_INT64_MAX = 2**63 - 1

_QUOTES = "'\"`"


def _is_word_char(ch):
    return ch.isascii() and (ch.isalnum() or ch == "_") or not ch.isascii()


def _is_name_start(ch):
    return ch.isascii() and (ch.isalpha() or ch == "_")


def _escape_char(ch):
    code = ord(ch)
    if ch == "'":
        return "\\'"
    if ch == "\\":
        return "\\\\"
    if ch == "\n":
        return "\\n"
    if ch == "\r":
        return "\\r"
    if ch == "\t":
        return "\\t"
    if code == 0:
        raise DataError("text parameter holds a NUL character, which Brevault text cannot carry")
    if code < 0x20 or code == 0x7F:
        return "\\u%04x" % code
    return ch


# Characters that need no escape map to None, so translate() keeps them.
_ESCAPES = {code: _escape_char(chr(code)) for code in range(1, 0x80) if _escape_char(chr(code)) != chr(code)}


def quote_text(text):
    """`text` as an E'...' literal that reads back as exactly `text`."""
    if "\x00" in text:
        raise DataError("text parameter holds a NUL character, which Brevault text cannot carry")
    try:
        text.encode("utf-8")
    except UnicodeEncodeError as e:
        raise DataError("text parameter is not valid Unicode: %s" % e) from None
    return "E'" + text.translate(_ESCAPES) + "'"


def _float_literal(value):
    if math.isnan(value):
        return "CAST('nan' AS DOUBLE)"
    if math.isinf(value):
        return "CAST('%sinf' AS DOUBLE)" % ("-" if value < 0 else "")
    text = repr(value)
    if "e" in text:
        # The lexer reads 1.5e+300 as 1.5 followed by a word; the cast reads the whole text.
        return "CAST('%s' AS DOUBLE)" % text
    return "(" + text + ")" if text.startswith("-") else text


def literal(value):
    """The SQL literal for one parameter value."""
    if value is None:
        return "NULL"
    if value is True:
        return "TRUE"
    if value is False:
        return "FALSE"
    if isinstance(value, int):
        if not _INT64_MIN <= value <= _INT64_MAX:
            raise DataError("integer parameter %d is out of the 64-bit range" % value)
        if value == _INT64_MIN:
            # Its digits without the minus do not fit 64 bits; the cast reads them whole.
            return "CAST('%d' AS BIGINT)" % value
        if value < 0:
            return "(%d)" % value
        return str(int(value))
    if isinstance(value, float):
        return _float_literal(value)
    if isinstance(value, str):
        return quote_text(value)
    if isinstance(value, (bytes, bytearray, memoryview)):
        raise NotSupportedError("binary parameters are not supported: Brevault has no binary type; "
                                "send text (decode the bytes) instead")
    if isinstance(value, (list, tuple, dict)):
        raise NotSupportedError("%s parameters are not supported: Brevault SQL has no list or map literals"
                                % type(value).__name__)
    raise NotSupportedError("parameters of type %s are not supported" % type(value).__name__)


def _skip_quoted(sql, start, quote):
    """The index after the literal whose opening quote is at `start`; backslashes escape the
    next character and a doubled quote stands for one, as the server's lexer reads them."""
    i = start + 1
    n = len(sql)
    while i < n:
        ch = sql[i]
        if ch == "\\":
            i += 2
            continue
        if ch == quote:
            if i + 1 < n and sql[i + 1] == quote:
                i += 2
                continue
            return i + 1
        i += 1
    raise ProgrammingError("unterminated quoted text in statement")


def render(sql, params=None):
    """The request line for `sql` with `params` (a sequence for ? placeholders, a mapping for
    :name ones, None for neither) in place of its placeholders."""
    if not isinstance(sql, str):
        raise ProgrammingError("the statement must be a str, not %s" % type(sql).__name__)
    named = None
    positional = None
    if params is not None:
        if isinstance(params, collections.abc.Mapping):
            named = params
        elif isinstance(params, (str, bytes)) or not isinstance(params, collections.abc.Sequence):
            raise ProgrammingError("parameters must be a sequence or a mapping, not %s" % type(params).__name__)
        else:
            positional = params
    out = []
    used = 0
    i = 0
    n = len(sql)
    while i < n:
        ch = sql[i]
        nxt = sql[i + 1] if i + 1 < n else ""
        if ch == "-" and nxt == "-":
            end = sql.find("\n", i)
            i = n if end < 0 else end
            out.append(" ")
            continue
        if ch == "/" and nxt == "*":
            end = sql.find("*/", i + 2)
            if end < 0:
                raise ProgrammingError("unterminated comment in statement")
            i = end + 2
            out.append(" ")
            continue
        if ch in _QUOTES or (ch in "eE" and nxt == "'"):
            start = i + 1 if ch in "eE" else i
            end = _skip_quoted(sql, start, sql[start])
            text = sql[i:end]
            if "\n" in text:
                raise ProgrammingError("a line break inside a quoted literal cannot be sent; pass the text as a "
                                       "parameter or write it as \\n in an E'...' string")
            out.append(text)
            i = end
            continue
        if _is_word_char(ch):
            start = i
            while i < n and _is_word_char(sql[i]):
                i += 1
            out.append(sql[start:i])
            continue
        if ch == "?" and positional is not None:
            if used >= len(positional):
                raise ProgrammingError("the statement has more ? placeholders than the %d parameters given"
                                       % len(positional))
            out.append(literal(positional[used]))
            used += 1
            i += 1
            continue
        if ch == ":" and named is not None and _is_name_start(nxt):
            start = i + 1
            i = start
            while i < n and sql[i].isascii() and (sql[i].isalnum() or sql[i] == "_"):
                i += 1
            name = sql[start:i]
            if name not in named:
                raise ProgrammingError("no parameter named %r" % name)
            out.append(literal(named[name]))
            continue
        out.append(" " if ch in "\r\n" else ch)
        i += 1
    if positional is not None and used != len(positional):
        raise ProgrammingError("the statement has %d ? placeholders but %d parameters were given"
                               % (used, len(positional)))
    return "".join(out)
