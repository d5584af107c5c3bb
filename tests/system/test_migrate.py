"""`account-service migrate` against a real MongoDB-compatible server: the unique indexes on
"email" created on a fresh database, a second run and several runs at once changing nothing, and
an index without unique or documents sharing an address refused with status 1, the data left as
it was. The command is given MONGO_URI alone, without a ".env"."""

from __future__ import annotations

import re

import pytest

import harness

DB = "Pelmora-shop"
COLLECTIONS = ("users", "preusers")
CREATED = [
    "migrate: created the unique index on users.email",
    "migrate: created the unique index on preusers.email",
    "migrate: done",
]
IN_PLACE = [
    "migrate: the unique index on users.email is in place",
    "migrate: the unique index on preusers.email is in place",
    "migrate: done",
]


@pytest.fixture
def fresh_stores():
    stores = harness.Stores(unique_indexes=False)
    yield stores
    stores.stop()


def migrate(start_service, stores: harness.Stores) -> harness.Service:
    return start_service(None, {"MONGO_URI": stores.mongo_uri}, ("migrate",))


def finished(service: harness.Service) -> int:
    status = service.wait_exit(30)
    assert status is not None, service.describe()
    return status


def email_indexes(stores: harness.Stores, collection: str) -> list[dict]:
    with stores.mongo_client() as client:
        return [
            ix for ix in client[DB][collection].list_indexes() if dict(ix["key"]) == {"email": 1}
        ]


def documents(stores: harness.Stores, collection: str) -> list[dict]:
    with stores.mongo_client() as client:
        return sorted(client[DB][collection].find({}, {"_id": 0}), key=repr)


def test_fresh_database_gets_both_indexes_and_a_second_run_changes_nothing(
    start_service, fresh_stores
):
    first = migrate(start_service, fresh_stores)
    assert finished(first) == 0, first.describe()
    assert first.stdout_lines() == CREATED
    assert first.stderr_lines() == []
    for collection in COLLECTIONS:
        indexes = email_indexes(fresh_stores, collection)
        assert [ix.get("unique") for ix in indexes] == [True], (collection, indexes)

    second = migrate(start_service, fresh_stores)
    assert finished(second) == 0, second.describe()
    assert second.stdout_lines() == IN_PLACE
    for collection in COLLECTIONS:
        assert len(email_indexes(fresh_stores, collection)) == 1


def make_plain_index(stores, collection):
    with stores.mongo_client() as client:
        client[DB][collection].create_index("email")


def make_shared_addresses(stores, collection):
    with stores.mongo_client() as client:
        client[DB][collection].insert_many(
            [
                {"email": "alice@example.com", "n": 1},
                {"email": "alice@example.com", "n": 2},
                {"email": "bob@example.com", "n": 3},
                {"email": "bob@example.com", "n": 4},
                {"email": "carol@example.com", "n": 5},
            ]
        )


# (id, what stands in the way in preusers, the line migrate stops with)
IN_THE_WAY = [
    (
        "index-without-unique",
        make_plain_index,
        'migrate: preusers.email has the index "email_1" without unique, which migrate does not '
        'change: drop it (db.preusers.dropIndex("email_1")) and run migrate again',
    ),
    (
        "shared-addresses",
        make_shared_addresses,
        "migrate: 2 addresses are each held by more than one document of preusers "
        "(a***@example.com, b***@example.com); keep one document per address (merge or delete "
        "the others, which migrate never does), then run migrate again",
    ),
]


@pytest.mark.parametrize(
    "prepare, line", [pytest.param(*case[1:], id=case[0]) for case in IN_THE_WAY]
)
def test_what_stands_in_the_way_is_reported_and_left_alone(
    start_service, fresh_stores, prepare, line
):
    prepare(fresh_stores, "preusers")
    before = (email_indexes(fresh_stores, "preusers"), documents(fresh_stores, "preusers"))

    for _ in range(2):
        run = migrate(start_service, fresh_stores)
        assert finished(run) == 1, run.describe()
        # users comes first and is done; preusers stops the run.
        assert run.stdout_lines() == CREATED[:1] or run.stdout_lines() == IN_PLACE[:1]
        stopped = run.stderr_lines()
        assert len(stopped) == 1 and harness.logger_line(re.escape(line)).match(stopped[0]), (
            run.describe()
        )
        assert (email_indexes(fresh_stores, "preusers"), documents(fresh_stores, "preusers")) == (
            before
        )
    # No address of the documents is printed whole.
    assert "alice@example.com" not in run.describe()


def test_runs_at_once_all_succeed_with_one_index_each(start_service, fresh_stores):
    runs = [migrate(start_service, fresh_stores) for _ in range(4)]
    for run in runs:
        assert finished(run) == 0, run.describe()
        assert run.stdout_lines()[-1] == "migrate: done"
        assert run.stderr_lines() == []
    for collection in COLLECTIONS:
        indexes = email_indexes(fresh_stores, collection)
        assert [ix.get("unique") for ix in indexes] == [True], (collection, indexes)
