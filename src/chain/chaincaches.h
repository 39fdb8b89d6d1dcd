// One reset for every cache the chain subsystem keeps of the store's
// contents: the ledger-state cores, the storage validator's states, the
// best-chain rebuild's view, replay and written chain, the chain scan's kept
// walk, the fork admission's branch replay and the chain views (record
// index, chain order, connected tip, store summary, selection snapshots,
// tip ancestry). Tests and benchmarks
// that need a cold start call this one function, so a cache added later is
// dropped with the others as soon as it is listed here.
#pragma once

// Drops every cache listed above. The signature verification cache of the
// ledger core is not one of them: it is keyed by content and can never give
// a stale answer, and benchmarks drop it on purpose (CECDSACrypto).
// No other thread may be using the store while this runs.
void clearChainCaches();
