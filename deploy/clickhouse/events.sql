CREATE TABLE IF NOT EXISTS __TABLE__
(
    trace_id String,
    span_id String,
    parent_span_id Nullable(String),
    started_at_ms Int64,
    ended_at_ms Int64,
    trace_event_name String,
    error Nullable(String),
    is_trace_terminating UInt8,
    chain_id Nullable(UInt32),
    service_name String,
    employee_id UInt32,
    request_pda Nullable(String),
    attributes Nullable(String)
)
ENGINE = MergeTree
ORDER BY (trace_id, started_at_ms)
-- Every event is inserted on its own, so every event makes a part of its own
-- until merges catch up. Under a sustained stream merges lag behind and the
-- active parts hover near ClickHouse's default limit of 300, past which it
-- refuses inserts ("Too many parts"), and a refused insert is an event lost.
-- A higher limit keeps the slow-down that starts at 150 parts as the only
-- back-pressure.
SETTINGS parts_to_throw_insert = 3000
