"""Our own question format: JSON Lines, one question per line.

Each line holds ``question`` and ``gold_sql``, optionally ``id``, ``db`` (a SQLAlchemy URL),
``difficulty``, ``evidence`` and ``turns``: the questions asked before this one in a
conversation (SParC/CoSQL-style), oldest first. An item with turns is a follow-up; it is
restated from them and scored on its own SQL, the last turn's. A relative SQLite path in
``db`` is taken relative to the question file, so a set and its database can travel together.
"""

from __future__ import annotations

import json
from collections.abc import Callable
from pathlib import Path

from .items import Question, QuestionSet, QuestionSetError

FIELDS = {"id", "question", "gold_sql", "db", "difficulty", "evidence", "turns"}


def load_jsonl(
    text: str, source: Path | None, default_db: Callable[[], tuple[str, str]], name: str
) -> QuestionSet:
    """``default_db()`` gives the URL and report name of the database for questions that name
    none; it is asked only if one of them does."""
    questions: list[Question] = []
    seen: set[str] = set()
    where = name
    for number, line in enumerate(text.splitlines(), start=1):
        if not line.strip():
            continue
        try:
            record = json.loads(line)
        except ValueError as err:
            raise QuestionSetError(f"{where}, line {number}: not valid JSON ({err})") from None
        if not isinstance(record, dict):
            raise QuestionSetError(f"{where}, line {number}: expected a JSON object")
        question = _text(record, "question", where, number, required=True)
        gold_sql = _text(record, "gold_sql", where, number, required=True)
        ident = record.get("id", number)
        if not isinstance(ident, str | int) or isinstance(ident, bool):
            raise QuestionSetError(f"{where}, line {number}: 'id' must be a string or a number")
        ident = str(ident)
        if ident in seen:
            raise QuestionSetError(f"{where}, line {number}: the id {ident!r} is used twice")
        seen.add(ident)
        db = _text(record, "db", where, number)
        url, db_name = (_resolve(db, source), _db_name(db)) if db else default_db()
        questions.append(
            Question(
                id=ident,
                question=question,
                gold_sql=gold_sql,
                db=url,
                db_name=db_name,
                difficulty=_text(record, "difficulty", where, number),
                evidence=_text(record, "evidence", where, number),
                turns=_turns(record, where, number),
            )
        )
    if not questions:
        raise QuestionSetError(f"{where} holds no questions")
    return QuestionSet(name=name, format="jsonl", questions=questions)


def _text(record: dict, key: str, where: str, number: int, required: bool = False):
    value = record.get(key)
    if value is None and not required:
        return None
    if not isinstance(value, str) or (required and not value.strip()):
        need = "a non-empty string" if required else "a string"
        raise QuestionSetError(f"{where}, line {number}: {key!r} must be {need}")
    return value


def _turns(record: dict, where: str, number: int) -> tuple[str, ...]:
    turns = record.get("turns", [])
    if not isinstance(turns, list) or not all(
        isinstance(turn, str) and turn.strip() for turn in turns
    ):
        raise QuestionSetError(
            f"{where}, line {number}: 'turns' must be a list of non-empty strings (the earlier "
            "questions, oldest first)"
        )
    return tuple(turn.strip() for turn in turns)


def _resolve(url: str, source: Path | None) -> str:
    from sqlalchemy.engine import make_url
    from sqlalchemy.exc import ArgumentError

    try:
        parsed = make_url(url)
    except ArgumentError:
        raise QuestionSetError(
            f"{url!r} is not a database URL; expected e.g. sqlite:///shop.db or "
            "postgresql://user:password@host/dbname"
        ) from None
    database = parsed.database or ""
    if parsed.get_backend_name() != "sqlite" or source is None or not database:
        return url
    if database == ":memory:" or database.startswith("file:") or Path(database).is_absolute():
        return url
    return parsed.set(database=str((source.parent / database).resolve())).render_as_string(
        hide_password=False
    )


def database_name(url: str) -> str:
    """How reports name the database at ``url``: a SQLite file's stem, else the database."""
    return _db_name(url)


def _db_name(url: str) -> str:
    from sqlalchemy.engine import make_url

    parsed = make_url(url)
    if parsed.get_backend_name() == "sqlite":
        return Path(parsed.database or "sqlite").stem
    return parsed.database or parsed.render_as_string(hide_password=True)
