"""The DB-API exception hierarchy, and which class a server error line belongs to."""


class Warning(Exception):  # noqa: A001 - the name is fixed by the DB-API
    """Important warnings; Brevault sends none today."""


class Error(Exception):
    """Base of every error this module raises."""


class InterfaceError(Error):
    """A fault of the driver or of how it was used, not of the database."""


class DatabaseError(Error):
    """An error the server reported, or one about the database itself."""


class DataError(DatabaseError):
    """A value that does not convert, does not fit, or cannot be sent."""


class OperationalError(DatabaseError):
    """The connection failed, closed, or timed out."""


class IntegrityError(DatabaseError):
    """A row that breaks a constraint (a duplicate key, a null in a NOT NULL column)."""


class InternalError(DatabaseError):
    """The server met a fault of its own."""


class ProgrammingError(DatabaseError):
    """A statement the server cannot take: bad syntax, unknown table or column, wrong
    number of parameters."""


class NotSupportedError(DatabaseError):
    """Something Brevault does not offer (binary values, list parameters, transactions)."""


# The first rule whose text occurs in the server's message decides the class; order matters
# where a message could match twice.
_RULES = (
    ("duplicate key value violates unique constraint", IntegrityError),
    ("cannot store null in not null column", IntegrityError),
    ("internal error", InternalError),
    ("cannot store ", DataError),
    ("cannot cast ", DataError),
    ("cannot be written as json", DataError),
    ("out of range", DataError),
    ("division by zero", DataError),
    ("invalid \\u escape", ProgrammingError),
    ("sql parse error", ProgrammingError),
    ("lexer error", ProgrammingError),
    ("syntax", ProgrammingError),
    ("not found", ProgrammingError),
    ("does not exist", ProgrammingError),
    ("already exists", ProgrammingError),
    ("ambiguous column", ProgrammingError),
    ("unsupported", NotSupportedError),
    ("not supported", NotSupportedError),
    ("not allowed", ProgrammingError),
    ("expects ", ProgrammingError),
    ("no database selected", ProgrammingError),
    ("request too large", ProgrammingError),
    ("reply_format must be", ProgrammingError),
    ("client connection closed", OperationalError),
)


def error_for_message(message):
    """The exception for the text after "Error: " in a server reply."""
    lowered = message.lower()
    for needle, cls in _RULES:
        if needle in lowered:
            return cls(message)
    return DatabaseError(message)
