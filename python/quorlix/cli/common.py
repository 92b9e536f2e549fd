"""What every command shares: exit codes, error reporting, databases and model settings."""

from __future__ import annotations

import json
import os
import sys
from collections.abc import Callable, Iterable
from pathlib import Path
from typing import Any, NoReturn

from quorlix.answering.errors import describe as describe  # shared with the service

from . import collector

EXIT_OK = 0
EXIT_FAILED = 1
EXIT_USAGE = 2
# The run ended with an answer, but no SQL query returned rows: the answer rests on the failure.
EXIT_NO_ROWS = 3

PROG = "quorlix"


class UsageError(Exception):
    """Bad arguments or missing configuration: the user has to change something (exit 2)."""


class Failure(Exception):
    """Something the command needs failed; the message is the whole story (exit 1)."""


# write(level, message) for the lines below, when a command logs them some other way than as
# text on stderr (``quorlix serve --log-format json``).
_log_line: Callable[[str, str], None] | None = None


def log_lines_with(write: Callable[[str, str], None] | None) -> None:
    global _log_line
    _log_line = write


def error(message: str) -> None:
    """Report a failure the way argparse does, so every error of the command looks alike."""
    if _log_line is not None:
        _log_line("ERROR", message)
        return
    print(f"{PROG}: error: {message}", file=sys.stderr)


def warn(message: str) -> None:
    if _log_line is not None:
        _log_line("WARNING", message)
        return
    print(f"{PROG}: warning: {message}", file=sys.stderr)


def progress(message: str) -> None:
    if _log_line is not None:
        _log_line("INFO", message)
        return
    print(message, file=sys.stderr, flush=True)


def start_tracing() -> None:
    """Trace as the OTEL_* variables (or Azure Monitor's) ask; a request this installation
    cannot serve stops the command with its reason."""
    from quorlix.telemetry.setup import TelemetryError, setup_tracing

    try:
        destination = setup_tracing()
    except TelemetryError as exc:
        usage_error(str(exc))
    if destination:
        progress(f"Traces: sent to {destination}")


def usage_error(message: str) -> NoReturn:
    raise UsageError(message)


def print_json(value: Any) -> None:
    """JSON for scripts: one document on stdout; values JSON lacks are shown as text."""
    json.dump(value, sys.stdout, indent=2, ensure_ascii=False, default=str)
    sys.stdout.write("\n")


# --- databases ----------------------------------------------------------------------------


def database_url(given: str | None) -> str:
    """The URL to use: the one given, checked, or the built-in sample shop database."""
    if given is None:
        from quorlix.sample import default_database_uri

        return default_database_uri()
    from quorlix.sql.engines.duckdb.sources import is_data_path

    if is_data_path(given):
        if not Path(given).expanduser().exists():
            usage_error(f"--db {given!r}: there is no file or folder at {given}")
        return given
    from sqlalchemy.engine import URL, make_url
    from sqlalchemy.exc import ArgumentError

    path = Path(given).expanduser()
    if "://" not in given and path.is_file():
        if not is_sqlite_file(path):
            usage_error(
                f"--db {given!r} is a file, but not an SQLite database (nor a .csv, .parquet or "
                ".json file); give the database's URL instead"
            )
        url = URL.create("sqlite", database=str(path.resolve()))
        return url.render_as_string(hide_password=False)
    try:
        url = make_url(given)
    except ArgumentError:
        usage_error(
            f"--db {given!r} is neither a database URL nor a file; expected e.g. "
            "sqlite:///shop.db (sqlite:////abs/path/shop.db from the root) or the SQLite file's "
            "path, postgresql://user:password@host/dbname, mysql://user:password@host/dbname, "
            "duckdb:///data.duckdb, or a .csv, .parquet or .json file or a folder of them"
        )
    if url.get_backend_name() == "sqlite":
        # SQLite would silently create an empty database for a mistyped file name.
        database = url.database or ""
        if database in ("", ":memory:") or database.startswith("file:"):
            usage_error(f"--db {given!r} names no SQLite file to read")
        if not Path(database).expanduser().is_file():
            usage_error(f"--db {given!r}: there is no SQLite database file at {database}")
    return given


SQLITE_HEADER = b"SQLite format 3\x00"


def is_sqlite_file(path: Path) -> bool:
    """Whether the file starts as every SQLite database file does."""
    try:
        with path.open("rb") as file:
            return file.read(len(SQLITE_HEADER)) == SQLITE_HEADER
    except OSError:
        return False


def open_database(url: str, cls: type | None = None):
    """The read-only database wrapper the graph works through, once it has answered; a
    database that does not answer is one error line (exit 1), before any other work."""
    from sqlalchemy.exc import NoSuchModuleError

    from quorlix.querymesh.custom_sql import CustomSQLDatabase
    from quorlix.sql.engines.duckdb.sources import DataSourceError

    try:
        db = (cls or CustomSQLDatabase).from_uri(url)
    except NoSuchModuleError as exc:
        usage_error(f"the database URL names a driver that is not available: {exc}")
    except DataSourceError as exc:
        usage_error(f"--db {url!r}: {exc}")
    problem = connection_problem(db)
    if problem:
        raise Failure(f"cannot connect to the database {shown_url(url)}: {problem}")
    warn_about_account(db)
    return db


def connection_problem(db) -> str | None:
    """Why the database does not answer a trivial query, or None when it does."""
    from sqlalchemy import text
    from sqlalchemy.exc import SQLAlchemyError

    try:
        with db._engine.connect() as conn:
            conn.execute(text("SELECT 1"))
    except SQLAlchemyError as exc:
        return database_reason(exc)
    return None


def database_reason(exc: BaseException) -> str:
    """The driver's own words, on one line, without SQLAlchemy's link to its website."""
    text = str(getattr(exc, "orig", None) or exc).split("(Background on this error")[0]
    return " ".join(text.split())


def warn_about_account(db) -> None:
    """Say on stderr what the database account could do beyond answering questions."""
    from sqlalchemy.exc import SQLAlchemyError

    from quorlix.sql.privileges import account_warnings

    try:
        found = account_warnings(db)
    except SQLAlchemyError as exc:
        found = [f"could not check the database account's privileges ({database_reason(exc)})."]
    for message in found:
        warn(message)


def shown_url(url: str) -> str:
    """The URL with its password masked, for messages."""
    from sqlalchemy.engine import make_url

    try:
        return make_url(url).render_as_string(hide_password=True)
    except Exception:
        return url


# --- model settings -----------------------------------------------------------------------


def model_settings():
    """Both settings objects from the environment; an incomplete setup is a usage error."""
    from quorlix.answering.graph_build import chat_settings
    from quorlix.settings import ConfigurationError

    try:
        return chat_settings()
    except ConfigurationError as exc:
        usage_error(str(exc))


def require_sign_in(*settings) -> None:
    """Fetch a Microsoft Entra ID token now, so a credential that cannot sign in is reported as
    one configuration error before any work starts (key settings pass at once)."""
    from quorlix.azure_auth import SignInError, check_sign_in

    try:
        check_sign_in(*settings)
    except SignInError as exc:
        usage_error(str(exc))


def quiet_azure_logging() -> None:
    """azure-identity logs each failed sign-in attempt as a warning, which Python's last-resort
    handler would print as a second, longer copy of our error; keep it for --verbose."""
    import logging

    logging.getLogger("azure").addHandler(logging.NullHandler())


def placeholder_settings():
    """Settings that build the chat models without contacting anything, for drawing the graph.

    Every value is explicit so that the environment (even a malformed one) plays no part.
    """
    from quorlix.settings import AzureOpenAIChat4, AzureOpenAIChat35

    values = dict(
        azure_endpoint="https://placeholder.invalid/",
        api_key="placeholder",
        api_version="2024-10-21",
        timeout=1.0,
        max_retries=0,
    )
    return (
        AzureOpenAIChat35(azure_deployment="placeholder", model="gpt-35-turbo", **values),
        AzureOpenAIChat4(azure_deployment="placeholder", model="gpt-4", **values),
    )


def import_graph_module():
    """The graph module; a broken QUORLIX_CONTEXT_FILE surfaces here as a usage error."""
    from quorlix.answering.graph_build import graph_module
    from quorlix.prompts.context import ContextFileError

    try:
        querymesh = graph_module()
    except ContextFileError as exc:
        usage_error(str(exc))
    collector.start_up_done()
    return querymesh


def indent(lines: str | Iterable[str], prefix: str = "  ") -> str:
    if isinstance(lines, str):
        lines = lines.splitlines() or [""]
    return "\n".join(prefix + line if line else line for line in lines)


def environ_flag(name: str) -> bool:
    return os.environ.get(name, "").strip().lower() in ("1", "true", "yes", "on")
