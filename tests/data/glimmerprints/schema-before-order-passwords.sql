CREATE TABLE IF NOT EXISTS accounts (
    id       INTEGER PRIMARY KEY,
    email    TEXT NOT NULL UNIQUE COLLATE NOCASE,
    created  TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS passwords (
    id         INTEGER PRIMARY KEY,
    account_id INTEGER NOT NULL REFERENCES accounts(id),
    salt       BLOB NOT NULL,
    hash       BLOB NOT NULL,
    created    TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS passwords_account ON passwords(account_id);
CREATE TABLE IF NOT EXISTS orders (
    id           INTEGER PRIMARY KEY,
    account_id   INTEGER NOT NULL REFERENCES accounts(id),
    email        TEXT NOT NULL,
    created      TEXT NOT NULL,
    folder       TEXT NOT NULL UNIQUE,
    body_sha256  TEXT,
    recognisable INTEGER
);
CREATE INDEX IF NOT EXISTS orders_account ON orders(account_id);
CREATE TABLE IF NOT EXISTS pictures (
    id          INTEGER PRIMARY KEY,
    order_id    INTEGER NOT NULL REFERENCES orders(id),
    position    INTEGER NOT NULL,
    format      TEXT NOT NULL,
    quantity    INTEGER NOT NULL CHECK (quantity > 0),
    file_name   TEXT NOT NULL,
    size        INTEGER NOT NULL,
    stored_name TEXT NOT NULL,
    UNIQUE (order_id, position)
);
CREATE UNIQUE INDEX IF NOT EXISTS orders_resend ON orders(account_id, body_sha256)
    WHERE recognisable = 1;
