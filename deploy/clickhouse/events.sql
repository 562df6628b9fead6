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
