"""What every command shares: exit codes, error reporting, databases and model settings."""

from __future__ import annotations

import json
import os
import sys
from collections.abc import Iterable
from pathlib import Path
from typing import Any, NoReturn

from . import collector

EXIT_OK = 0
EXIT_FAILED = 1
EXIT_USAGE = 2

PROG = "quorlix"


class UsageError(Exception):
    """Bad arguments or missing configuration: the user has to change something (exit 2)."""


def error(message: str) -> None:
    """Report a failure the way argparse does, so every error of the command looks alike."""
    print(f"{PROG}: error: {message}", file=sys.stderr)


def warn(message: str) -> None:
    print(f"{PROG}: warning: {message}", file=sys.stderr)


def progress(message: str) -> None:
    print(message, file=sys.stderr, flush=True)


def usage_error(message: str) -> NoReturn:
    raise UsageError(message)


def describe(exc: BaseException) -> str:
    """One readable line for an exception, naming the service that failed where it can."""
    text = _service_message(exc) or f"{type(exc).__name__}: {exc}".rstrip(": ")
    return " ".join(text.split())


def _service_message(exc: BaseException) -> str | None:
    try:
        import openai
    except ImportError:  # pragma: no cover - openai is a dependency
        openai = None  # type: ignore[assignment]
    if openai is not None:
        if isinstance(exc, openai.APITimeoutError):
            return "the model service did not answer in time (QUORLIX_REQUEST_TIMEOUT)"
        if isinstance(exc, openai.APIConnectionError):
            return f"cannot reach the model service: {exc.__cause__ or exc}"
        if isinstance(exc, openai.APIStatusError):
            body = exc.body
            detail = body.get("message") if isinstance(body, dict) else None
            if isinstance(body, dict) and isinstance(body.get("error"), dict):
                detail = body["error"].get("message")
            return f"the model service answered HTTP {exc.status_code}: {detail or exc.message}"
        if isinstance(exc, openai.OpenAIError):
            return f"model service: {exc}"
    try:
        from sqlalchemy.exc import DBAPIError, SQLAlchemyError
    except ImportError:  # pragma: no cover - sqlalchemy is a dependency
        return None
    if isinstance(exc, DBAPIError) and exc.orig is not None:
        return f"database error: {exc.orig}"
    if isinstance(exc, SQLAlchemyError):
        # str() of an SQLAlchemy error ends in a paragraph linking to its website.
        return f"database error: {str(exc).split('(Background on this error')[0]}"
    return None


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
    from quorlix.datasources import is_data_path

    if is_data_path(given):
        if not Path(given).expanduser().exists():
            usage_error(f"--db {given!r}: there is no file or folder at {given}")
        return given
    from sqlalchemy.engine import make_url
    from sqlalchemy.exc import ArgumentError

    try:
        url = make_url(given)
    except ArgumentError:
        usage_error(
            f"--db {given!r} is not a database URL; expected e.g. sqlite:///shop.db, "
            "postgresql://user:password@host/dbname, mysql://user:password@host/dbname, "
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


def open_database(url: str):
    """The read-only database wrapper the graph works through."""
    from sqlalchemy.exc import NoSuchModuleError

    from quorlix.datasources import DataSourceError
    from quorlix.querymesh.custom_sql import CustomSQLDatabase

    try:
        db = CustomSQLDatabase.from_uri(url)
    except NoSuchModuleError as exc:
        usage_error(f"the database URL names a driver that is not available: {exc}")
    except DataSourceError as exc:
        usage_error(f"--db {url!r}: {exc}")
    warn_about_account(db)
    return db


def warn_about_account(db) -> None:
    """Say on stderr what the database account could do beyond answering questions."""
    from sqlalchemy.exc import SQLAlchemyError

    from quorlix.querymesh.sql_privileges import account_warnings

    try:
        found = account_warnings(db)
    except SQLAlchemyError as exc:
        reason = " ".join(str(exc).split())[:200]
        found = [f"could not check the database account's privileges ({reason})."]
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
    from quorlix.settings import (
        AzureOpenAIChat4,
        AzureOpenAIChat35,
        ConfigurationError,
        explain_missing,
        missing_settings,
    )

    missing = missing_settings()
    if missing:
        usage_error(
            "the Azure OpenAI chat models are not configured; set these environment "
            f"variables:\n{explain_missing(missing)}"
        )
    try:
        return AzureOpenAIChat35(), AzureOpenAIChat4()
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
    from quorlix.prompts.context import ContextFileError

    try:
        from quorlix.querymesh import querymesh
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
