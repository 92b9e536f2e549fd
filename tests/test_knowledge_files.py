"""Knowledge files: JSON Lines and the evaluation sets in, JSON Lines and an eval set out."""

from __future__ import annotations

import json

import pytest
from quorlix.evaluation.formats import load_question_set
from quorlix.knowledge.database_keys import database_key
from quorlix.knowledge.files import eval_set_lines, knowledge_lines, read_knowledge_file
from quorlix.knowledge.records import KnowledgeError

SHOP = "sqlite:/data/shop.db"
LINES = [
    {"term": "revenue", "definition": "Money taken", "sql": "SUM(q * p)", "synonyms": ["sales"]},
    {"question": "How many orders?", "sql": "SELECT COUNT(*) FROM orders"},
    {"question": "Top city?", "sql": "SELECT city FROM customers", "notes": "by customers"},
]


def write(path, lines) -> str:
    path.write_text("".join(json.dumps(line) + "\n" for line in lines), encoding="utf-8")
    return str(path)


def test_a_knowledge_file_reads_back_as_it_was_written(tmp_path):
    read = read_knowledge_file(write(tmp_path / "k.jsonl", LINES), SHOP)
    again = tmp_path / "again.jsonl"
    again.write_text(knowledge_lines(read.examples, read.glossary), encoding="utf-8")

    assert [json.loads(line) for line in again.read_text().splitlines()] == LINES
    assert {item.database for item in read.examples + read.glossary} == {SHOP}


def test_examples_export_as_an_eval_set_that_eval_reads(tmp_path):
    read = read_knowledge_file(write(tmp_path / "k.jsonl", LINES), SHOP)
    exported = tmp_path / "set.jsonl"
    exported.write_text(eval_set_lines(read.examples), encoding="utf-8")

    loaded = load_question_set(exported, lambda: ("sqlite:///x.db", "x"))

    assert [(q.question, q.gold_sql, q.evidence) for q in loaded.questions] == [
        ("How many orders?", "SELECT COUNT(*) FROM orders", None),
        ("Top city?", "SELECT city FROM customers", None),
    ]


def test_eval_sets_import_as_examples_of_their_own_databases(tmp_path):
    database = tmp_path / "database" / "shop" / "shop.sqlite"
    database.parent.mkdir(parents=True)
    database.write_bytes(b"")
    spider = tmp_path / "dev.json"
    spider.write_text(json.dumps([{"db_id": "shop", "question": "Q1?", "query": "SELECT 1"}]))
    ours = write(
        tmp_path / "set.jsonl",
        [{"id": "a", "question": "Q2?", "gold_sql": "SELECT 2", "evidence": "a hint"}],
    )

    from_spider = read_knowledge_file(spider, SHOP).examples
    from_ours = read_knowledge_file(ours, SHOP).examples

    assert [(e.question, e.sql, e.database) for e in from_spider] == [
        ("Q1?", "SELECT 1", database_key(f"sqlite:///{database}"))
    ]
    assert [(e.question, e.sql, e.notes, e.database) for e in from_ours] == [
        ("Q2?", "SELECT 2", "a hint", SHOP)
    ]


@pytest.mark.parametrize(
    ("line", "message"),
    [
        ("not json", "line 1: not valid JSON"),
        ("1", "line 1: expected a JSON object"),
        ('{"sql": "SELECT 1"}', "expected an example"),
        ('{"question": "q"}', "'sql' must be a non-empty string"),
        ('{"question": "q", "sql": "S", "colour": 1}', "unknown key.*colour"),
        ('{"term": "t", "definition": "d", "synonyms": "x"}', "'synonyms' must be a list"),
    ],
)
def test_a_bad_line_is_refused_naming_the_line(tmp_path, line, message):
    path = tmp_path / "k.jsonl"
    path.write_text(line + "\n", encoding="utf-8")
    with pytest.raises(KnowledgeError, match=message):
        read_knowledge_file(path, SHOP)


@pytest.mark.parametrize(
    ("url", "key"),
    [
        (
            "postgresql+psycopg2://alice:secret@db.example:5433/sales",
            "postgresql://db.example:5433/sales",
        ),
        (
            "postgresql://bob@db.example:5433/sales?sslmode=require",
            "postgresql://db.example:5433/sales",
        ),
        ("mysql+pymysql://root@127.0.0.1/shop", "mysql://127.0.0.1/shop"),
        ("postgresql://bob@db.example:5432/sales", "postgresql://db.example/sales"),
        ("sqlite:///file%3A///data/x.db?mode=ro&uri=true", "sqlite:/data/x.db"),
        ("sqlite:////data/x.db", "sqlite:/data/x.db"),
    ],
)
def test_the_database_key_leaves_out_the_account_driver_and_url_form(url, key):
    assert database_key(url) == key
