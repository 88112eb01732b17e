/*
 * Keeps the relay's hosts, pairing offers, claims and devices in SQLite and applies the rules for
 * moving between them. Open creates and migrates the database before handing out a Store; after
 * that, each operation takes mu_, prepares its statements on the shared connection and copies the
 * results out. Changes that span several tables run in a transaction, so an early return undoes
 * them. Pairing goes from CreateOffer through Claim to Decide, while the device polls ClaimStatus;
 * approval turns the token issued by Claim into the one AuthenticateDevice accepts. Tokens and
 * offer secrets are stored as hashes, so their text is available only when they are created.
 */
#include "relay/store.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "base/ids.h"
#include "base/json.h"
#include "base/strings.h"
#include "relay/tokens.h"

namespace tiderun::relay {
namespace {

// Compared with the database's user_version. A schema change needs a higher number here together
// with a matching step in Migrate.
constexpr int kSchemaVersion = 1;

// One prepared statement; finalised on destruction.
class Stmt {
 public:
  Stmt(sqlite3* db, const char* sql) : db_(db) {
    // A failed prepare leaves stmt_ null. The Bind calls then do nothing and Step reports the
    // error, so callers can chain binds and check once.
    if (sqlite3_prepare_v2(db, sql, -1, &stmt_, nullptr) != SQLITE_OK) stmt_ = nullptr;
  }
  ~Stmt() { sqlite3_finalize(stmt_); }
  // A copy would finalise the same statement twice.
  Stmt(const Stmt&) = delete;
  Stmt& operator=(const Stmt&) = delete;

  Stmt& Bind(int index, const std::string& text) {
    // SQLITE_TRANSIENT makes SQLite copy the bytes, so temporaries may be bound. Parameters are
    // numbered from 1, whereas the columns read below start at 0.
    if (stmt_) sqlite3_bind_text(stmt_, index, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
    return *this;
  }
  Stmt& BindBlob(int index, const std::string& bytes) {
    if (stmt_) sqlite3_bind_blob(stmt_, index, bytes.data(), static_cast<int>(bytes.size()), SQLITE_TRANSIENT);
    return *this;
  }
  Stmt& Bind(int index, int64_t value) {
    if (stmt_) sqlite3_bind_int64(stmt_, index, value);
    return *this;
  }
  // True for a row, false when done; an error otherwise.
  Result<bool> Step() {
    // Covers the null statement left by a failed prepare. The column readers have no such check,
    // so they may be used only after Step has returned true.
    if (!stmt_) return Fail(Sprintf("prepare statement: %s", sqlite3_errmsg(db_)));
    int rc = sqlite3_step(stmt_);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    return Fail(Sprintf("relay database: %s", sqlite3_errmsg(db_)));
  }
  // For statements whose rows do not matter, such as INSERT, UPDATE and DELETE.
  Status Run() {
    auto r = Step();
    if (!r) return Fail(r.error());
    return {};
  }
  // The text is fetched before its length because fetching may convert the value and change the
  // byte count. The result is copied, as SQLite's pointer lasts only until the next step or
  // finalise; NULL becomes an empty string.
  std::string Text(int col) {
    auto* p = sqlite3_column_text(stmt_, col);
    int n = sqlite3_column_bytes(stmt_, col);
    return p ? std::string(reinterpret_cast<const char*>(p), static_cast<size_t>(n)) : std::string();
  }
  std::string Blob(int col) {
    // SQLite returns a null pointer for a zero-length blob as well as for NULL; both give an empty
    // string.
    auto* p = sqlite3_column_blob(stmt_, col);
    int n = sqlite3_column_bytes(stmt_, col);
    return p ? std::string(static_cast<const char*>(p), static_cast<size_t>(n)) : std::string();
  }
  int64_t Int(int col) { return sqlite3_column_int64(stmt_, col); }

 private:
  sqlite3* db_;
  sqlite3_stmt* stmt_ = nullptr;
};

// BEGIN IMMEDIATE ... COMMIT, rolled back unless committed.
class Txn {
 public:
  explicit Txn(sqlite3* db) : db_(db) {
    // IMMEDIATE takes the write lock at the start, so what the transaction reads cannot be changed
    // by another process before it writes.
    ok_ = sqlite3_exec(db_, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) == SQLITE_OK;
  }
  ~Txn() {
    // Runs on each return that did not reach Commit. Callers declare the transaction after their
    // MutexLock, so the rollback happens while the mutex is still held.
    if (ok_ && !done_) sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
  }
  bool ok() const { return ok_; }
  Status Commit() {
    // Set even if COMMIT fails, because that path rolls back here and the destructor must not do
    // it again.
    done_ = true;
    if (sqlite3_exec(db_, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK) {
      // Copied before ROLLBACK, which replaces the connection's error message.
      std::string text = sqlite3_errmsg(db_);
      sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
      return Fail("relay database: " + text);
    }
    return {};
  }

 private:
  sqlite3* db_;
  bool ok_ = false;
  bool done_ = false;
};

// Stores a list in one text column as a JSON array; an empty list becomes [], the column's default
// in claims.
std::string JoinPermissions(const std::vector<std::string>& permissions) {
  Json list = Json::array();
  for (const auto& p : permissions) list.push_back(p);
  return DumpJson(list);
}

// Inverse of JoinPermissions. Text that is not a JSON array grants nothing, and items that are not
// strings are skipped: ["a", 5] gives only "a".
std::vector<std::string> SplitPermissions(const std::string& text) {
  std::vector<std::string> out;
  auto parsed = ParseJson(text);
  if (!parsed || !parsed->is_array()) return out;
  for (const auto& item : *parsed) {
    if (item.is_string()) out.push_back(item.get<std::string>());
  }
  return out;
}

// Normal form for comparing ids: "AB-12" and "ab12" both become "ab12". Only ASCII letters are
// lowered.
std::string StripDashes(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c != '-') out.push_back(static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c));
  }
  return out;
}

// ReadDevice reads these seven columns by position, so the two must change together.
// AuthenticateDevice appends token_hash after them and reads it as column 7.
constexpr const char* kDeviceColumns =
    "device_id, host_id, name, public_key, permissions, created_at_ms, revoked_at_ms";

// The statement must be on a row; first is the position of device_id in its column list.
DeviceRecord ReadDevice(Stmt& s, int first = 0) {
  DeviceRecord d;
  d.device_id = s.Text(first);
  d.host_id = s.Text(first + 1);
  d.name = s.Text(first + 2);
  d.public_key = s.Text(first + 3);
  d.permissions = SplitPermissions(s.Text(first + 4));
  d.created_at_ms = s.Int(first + 5);
  d.revoked_at_ms = s.Int(first + 6);
  return d;
}

}  // namespace

// A status carried as the error's payload wins, then the not-found kind gives 404. Anything else,
// such as a database failure, counts as 500.
int StatusOf(const Error& error) {
  if (const int* status = std::any_cast<int>(&error.payload())) return *status;
  if (error.Is(kNotFoundKind)) return 404;
  return 500;
}

Result<std::unique_ptr<Store>> Store::Open(const std::string& path) {
  // Create the file private before SQLite opens it.
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  // O_NOFOLLOW makes this fail when the last part of the path is a symbolic link. The 0600 mode
  // applies only when the file is created; an existing file keeps its own.
  if (fd < 0) return Fail(ErrnoError("open relay database " + path, errno));
  ::close(fd);
  sqlite3* db = nullptr;
  // No create flag is needed, since the file exists by now and SQLite treats an empty file as an
  // empty database.
  int rc = sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_FULLMUTEX, nullptr);
  if (rc != SQLITE_OK) {
    // A failed open can still return a handle, which holds the message and has to be closed. The
    // text is copied before that.
    std::string text = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
    sqlite3_close(db);
    return Fail(Sprintf("open relay database %s: %s", path.c_str(), text.c_str()));
  }
  // From here the store owns the handle, so the early returns below close it through the
  // destructor.
  std::unique_ptr<Store> store(new Store(db));
  // Waits up to five seconds for a lock held by another connection before a statement fails as
  // busy.
  sqlite3_busy_timeout(db, 5000);
  {
    // Held in its own block because Migrate takes the same mutex.
    MutexLock lock(store->mu_);
    if (auto s = store->Exec("PRAGMA journal_mode=WAL"); !s) return Fail(s.error());
    if (auto s = store->Exec("PRAGMA synchronous=NORMAL"); !s) return Fail(s.error());
    // SQLite leaves foreign keys off by default and the setting belongs to the connection. Prune
    // relies on it to remove claims along with their offers. It has no effect inside a
    // transaction, so it has to come before Migrate opens one.
    if (auto s = store->Exec("PRAGMA foreign_keys=ON"); !s) return Fail(s.error());
  }
  if (auto s = store->Migrate(); !s) return Fail(s.error());
  return store;
}

Store::~Store() { sqlite3_close(db_); }

// Runs SQL that returns no rows the caller needs; a string may hold several statements. The caller
// holds mu_.
Status Store::Exec(const char* sql) {
  char* message = nullptr;
  if (sqlite3_exec(db_, sql, nullptr, nullptr, &message) != SQLITE_OK) {
    std::string text = message ? message : sqlite3_errmsg(db_);
    sqlite3_free(message);
    return Fail("relay database: " + text);
  }
  return {};
}

Status Store::Migrate() {
  MutexLock lock(mu_);
  // Covers both the version check and the table creation, so two processes opening a new database
  // together cannot both create the schema.
  Txn txn(db_);
  if (!txn.ok()) return Fail(Sprintf("relay database: %s", sqlite3_errmsg(db_)));
  Stmt version(db_, "PRAGMA user_version");
  auto row = version.Step();
  if (!row) return Fail(row.error());
  int current = static_cast<int>(version.Int(0));
  // A new database reports version 0 and gets the schema below; one at version 1 passes through
  // unchanged. A higher version is refused before anything is written.
  if (current > kSchemaVersion) {
    return Fail(Sprintf("relay database schema version %d is newer than this program", current));
  }
  if (current < 1) {
    // hosts.host_id stays NULL until BindHost, and UNIQUE allows any number of NULLs. Claims go
    // away with their offer, but devices do not refer to offers, so pruning an offer leaves its
    // paired device in place. user_version is set in the same transaction, so a failure leaves
    // neither the tables nor the new version.
    auto s = Exec(R"sql(
      CREATE TABLE hosts (
        row INTEGER PRIMARY KEY,
        name TEXT NOT NULL UNIQUE,
        token_id TEXT NOT NULL UNIQUE,
        token_hash BLOB NOT NULL,
        host_id TEXT UNIQUE,
        created_at_ms INTEGER NOT NULL);
      CREATE TABLE offers (
        offer_id TEXT PRIMARY KEY,
        host_id TEXT NOT NULL,
        secret_hash BLOB NOT NULL,
        created_at_ms INTEGER NOT NULL,
        expires_at_ms INTEGER NOT NULL,
        used INTEGER NOT NULL DEFAULT 0);
      CREATE INDEX offers_by_host ON offers(host_id);
      CREATE TABLE claims (
        claim_id TEXT PRIMARY KEY,
        offer_id TEXT NOT NULL REFERENCES offers(offer_id) ON DELETE CASCADE,
        host_id TEXT NOT NULL,
        device_name TEXT NOT NULL,
        public_key TEXT NOT NULL,
        public_key_hash TEXT NOT NULL,
        e2ee TEXT NOT NULL,
        claimed_at_ms INTEGER NOT NULL,
        token_id TEXT NOT NULL UNIQUE,
        token_hash BLOB NOT NULL,
        status TEXT NOT NULL,
        device_id TEXT NOT NULL DEFAULT '',
        permissions TEXT NOT NULL DEFAULT '[]');
      CREATE INDEX claims_by_offer ON claims(offer_id);
      CREATE TABLE devices (
        device_id TEXT PRIMARY KEY,
        host_id TEXT NOT NULL,
        name TEXT NOT NULL,
        public_key TEXT NOT NULL,
        permissions TEXT NOT NULL,
        created_at_ms INTEGER NOT NULL,
        revoked_at_ms INTEGER NOT NULL DEFAULT 0,
        token_id TEXT NOT NULL UNIQUE,
        token_hash BLOB NOT NULL);
      CREATE INDEX devices_by_host ON devices(host_id);
      PRAGMA user_version = 1;
    )sql");
    if (!s) return s;
  }
  return txn.Commit();
}

Result<std::string> Store::AddHost(const std::string& name, int64_t now_ms) {
  // Made before the lock is taken, so generating it does not hold up other callers.
  auto token = MakeToken("trh");
  if (!token) return Fail(token.error());
  MutexLock lock(mu_);
  Stmt check(db_, "SELECT 1 FROM hosts WHERE name = ?");
  check.Bind(1, name);
  auto exists = check.Step();
  if (!exists) return Fail(exists.error());
  // This check gives a readable refusal. The UNIQUE constraint on name still stops a second
  // process that inserts in between, which then shows up as a database error.
  if (*exists) return Refuse(409, Sprintf("host %s already exists", name.c_str()));
  Stmt insert(db_, "INSERT INTO hosts(name, token_id, token_hash, created_at_ms) VALUES(?, ?, ?, ?)");
  insert.Bind(1, name).Bind(2, token->id).BindBlob(3, token->secret_hash).Bind(4, now_ms);
  if (auto s = insert.Run(); !s) return Fail(s.error());
  // The only time the full token is available; the row keeps just its id and the hash of its
  // secret.
  return token->text;
}

Result<std::vector<HostRecord>> Store::ListHosts() {
  MutexLock lock(mu_);
  // A host that has not been bound yet is listed with an empty host_id.
  Stmt s(db_, "SELECT row, name, IFNULL(host_id, ''), created_at_ms FROM hosts ORDER BY name");
  std::vector<HostRecord> out;
  for (;;) {
    auto row = s.Step();
    if (!row) return Fail(row.error());
    if (!*row) break;
    out.push_back({s.Int(0), s.Text(1), s.Text(2), s.Int(3)});
  }
  return out;
}

// Deletes a host and what belongs to its host id, all or nothing: a failure in any step rolls back
// the earlier deletes.
Status Store::RemoveHost(const std::string& name) {
  MutexLock lock(mu_);
  Txn txn(db_);
  if (!txn.ok()) return Fail(Sprintf("relay database: %s", sqlite3_errmsg(db_)));
  Stmt find(db_, "SELECT IFNULL(host_id, '') FROM hosts WHERE name = ?");
  find.Bind(1, name);
  auto row = find.Step();
  if (!row) return Fail(row.error());
  if (!*row) return Fail(Sprintf("no host named %s", name.c_str()), kNotFoundKind);
  std::string host_id = find.Text(0);
  // An unbound host has no id to match in the other tables, so only its own row is deleted.
  if (!host_id.empty()) {
    // Claims are deleted before the offers they refer to.
    for (const char* sql : {"DELETE FROM claims WHERE host_id = ?", "DELETE FROM offers WHERE host_id = ?",
                            "DELETE FROM devices WHERE host_id = ?"}) {
      Stmt del(db_, sql);
      del.Bind(1, host_id);
      if (auto s = del.Run(); !s) return s;
    }
  }
  Stmt del(db_, "DELETE FROM hosts WHERE name = ?");
  del.Bind(1, name);
  if (auto s = del.Run(); !s) return s;
  return txn.Commit();
}

// Finds the row by the token's id, then checks its secret against the stored hash. A malformed
// token, an unknown id and a wrong secret all give an empty optional; an error means the database
// failed.
Result<std::optional<HostRecord>> Store::AuthenticateHost(const std::string& token) {
  auto parts = ParseToken(token, "trh");
  if (!parts) return std::optional<HostRecord>();
  MutexLock lock(mu_);
  Stmt s(db_, "SELECT row, name, IFNULL(host_id, ''), created_at_ms, token_hash FROM hosts WHERE token_id = ?");
  s.Bind(1, parts->id);
  auto row = s.Step();
  if (!row) return Fail(row.error());
  if (!*row || !SecretMatches(parts->secret, s.Blob(4))) return std::optional<HostRecord>();
  return std::optional<HostRecord>(HostRecord{s.Int(0), s.Text(1), s.Text(2), s.Int(3)});
}

// Ties a host token to the first host id it is used with. Repeating the same id succeeds without a
// write, a different id is refused, and so is an id already held by another token.
Result<HostRecord> Store::BindHost(const HostRecord& host, const std::string& host_id) {
  MutexLock lock(mu_);
  Stmt s(db_, "SELECT IFNULL(host_id, '') FROM hosts WHERE row = ?");
  s.Bind(1, host.row);
  auto row = s.Step();
  if (!row) return Fail(row.error());
  // The row can have been removed since the caller authenticated.
  if (!*row) return Refuse(401, "invalid host token");
  std::string bound = s.Text(0);
  if (bound == host_id) {
    HostRecord out = host;
    out.host_id = bound;
    return out;
  }
  if (!bound.empty()) return Refuse(403, "host token belongs to another host");
  Stmt taken(db_, "SELECT 1 FROM hosts WHERE host_id = ?");
  taken.Bind(1, host_id);
  auto other = taken.Step();
  if (!other) return Fail(other.error());
  if (*other) return Refuse(403, "host id is bound to another host token");
  // There is no transaction here, so the NULL condition guards against another process binding the
  // row after the read above. In that case no row changes and the check below refuses.
  Stmt bind(db_, "UPDATE hosts SET host_id = ? WHERE row = ? AND host_id IS NULL");
  bind.Bind(1, host_id).Bind(2, host.row);
  if (auto r = bind.Run(); !r) return Fail(r.error());
  if (sqlite3_changes(db_) != 1) return Refuse(403, "host token belongs to another host");
  HostRecord out = host;
  out.host_id = host_id;
  return out;
}

Result<OfferRecord> Store::CreateOffer(const std::string& host_id, std::chrono::milliseconds ttl,
                                       int64_t now_ms) {
  auto offer_id = NewUUID();
  if (!offer_id) return Fail(offer_id.error());
  auto secret = RandomSecret();
  if (!secret) return Fail(secret.error());
  // The returned record carries the secret itself, while the table gets only its hash. With now_ms
  // at 1000000 and a ttl of five minutes, the offer expires at 1300000.
  OfferRecord offer{*offer_id, host_id, *secret, now_ms + ttl.count()};
  MutexLock lock(mu_);
  Stmt s(db_, "INSERT INTO offers(offer_id, host_id, secret_hash, created_at_ms, expires_at_ms) VALUES(?, ?, ?, ?, ?)");
  s.Bind(1, offer.offer_id).Bind(2, host_id).BindBlob(3, Sha256(*secret)).Bind(4, now_ms).Bind(5, offer.expires_at_ms);
  if (auto r = s.Run(); !r) return Fail(r.error());
  return offer;
}

// Uses up an offer's secret and records a pending claim for the device. The returned token
// identifies the claim in ClaimStatus right away, but AuthenticateDevice accepts it only after
// approval.
Result<NewClaim> Store::Claim(const ClaimRequest& request, int64_t now_ms) {
  auto claim_id = NewUUID();
  if (!claim_id) return Fail(claim_id.error());
  auto token = MakeToken("trd");
  if (!token) return Fail(token.error());
  auto raw_key = Base64DecodeCanonical(request.public_key);
  std::string fingerprint = raw_key ? PublicKeyFingerprint(*raw_key) : "";

  MutexLock lock(mu_);
  // Checking and setting the used flag in one transaction lets only one of two simultaneous claims
  // succeed; the other finds it set and gets 409.
  Txn txn(db_);
  if (!txn.ok()) return Fail(Sprintf("relay database: %s", sqlite3_errmsg(db_)));
  Stmt find(db_, "SELECT host_id, secret_hash, expires_at_ms, used FROM offers WHERE offer_id = ?");
  find.Bind(1, request.offer_id);
  auto row = find.Step();
  if (!row) return Fail(row.error());
  if (!*row) return Refuse(404, "pairing offer not found");
  std::string host_id = find.Text(0);
  // The host id is optional and compared without regard to dashes or case. A mismatch gets the
  // same answer as an unknown offer.
  if (!request.host_id.empty() && StripDashes(request.host_id) != StripDashes(host_id)) {
    return Refuse(404, "pairing offer not found");
  }
  // Checked before the used flag and the expiry, so a caller with the wrong secret gets 403
  // whatever state the offer is in.
  if (!SecretMatches(request.claim_secret, find.Blob(1))) return Refuse(403, "invalid claim secret");
  if (find.Int(3) != 0) return Refuse(409, "claim secret has already been used");
  int64_t expires = find.Int(2);
  // The expiry instant itself is too late: an offer expiring at 1000 can be claimed at 999 but not
  // at 1000.
  if (now_ms >= expires) return Refuse(410, "pairing offer has expired");

  Stmt use(db_, "UPDATE offers SET used = 1 WHERE offer_id = ?");
  use.Bind(1, request.offer_id);
  if (auto r = use.Run(); !r) return Fail(r.error());
  // device_id and permissions are left at their defaults, '' and '[]', until Decide fills them in.
  Stmt insert(db_,
              "INSERT INTO claims(claim_id, offer_id, host_id, device_name, public_key, public_key_hash, "
              "e2ee, claimed_at_ms, token_id, token_hash, status) VALUES(?, ?, ?, ?, ?, ?, ?, ?, ?, ?, 'pending')");
  insert.Bind(1, *claim_id).Bind(2, request.offer_id).Bind(3, host_id).Bind(4, request.device_name)
      .Bind(5, request.public_key).Bind(6, fingerprint).Bind(7, request.e2ee).Bind(8, now_ms)
      .Bind(9, token->id).BindBlob(10, token->secret_hash);
  if (auto r = insert.Run(); !r) return Fail(r.error());
  // The token is returned only after a successful commit; if the commit fails, the offer is unused
  // again.
  if (auto r = txn.Commit(); !r) return Fail(r.error());
  return NewClaim{*claim_id, token->text, expires};
}

Result<std::vector<ClaimRecord>> Store::Claims(const std::string& host_id, const std::string& offer_id) {
  MutexLock lock(mu_);
  // Separates an offer that is unknown or belongs to another host, which gives 404, from one
  // without claims, which gives an empty list.
  Stmt find(db_, "SELECT 1 FROM offers WHERE offer_id = ? AND host_id = ?");
  find.Bind(1, offer_id).Bind(2, host_id);
  auto row = find.Step();
  if (!row) return Fail(row.error());
  if (!*row) return Refuse(404, "pairing offer not found");
  // claim_id breaks ties between claims made in the same millisecond, which keeps the order
  // stable.
  Stmt s(db_,
         "SELECT claim_id, device_name, public_key, public_key_hash, e2ee, claimed_at_ms, status, device_id, "
         "permissions FROM claims WHERE offer_id = ? AND host_id = ? ORDER BY claimed_at_ms, claim_id");
  s.Bind(1, offer_id).Bind(2, host_id);
  std::vector<ClaimRecord> out;
  for (;;) {
    auto r = s.Step();
    if (!r) return Fail(r.error());
    if (!*r) break;
    ClaimRecord c;
    c.claim_id = s.Text(0);
    c.offer_id = offer_id;
    c.host_id = host_id;
    c.device_name = s.Text(1);
    c.public_key = s.Text(2);
    c.public_key_hash = s.Text(3);
    c.e2ee = s.Text(4);
    c.claimed_at_ms = s.Int(5);
    c.status = s.Text(6);
    c.device_id = s.Text(7);
    c.permissions = SplitPermissions(s.Text(8));
    out.push_back(std::move(c));
  }
  return out;
}

// Settles a pending claim once. Approval creates the device and returns it; denial returns an
// empty optional. The device row and the claim's new status are committed together, so neither
// exists without the other.
Result<std::optional<DeviceRecord>> Store::Decide(const std::string& host_id, const std::string& offer_id,
                                                  const std::string& claim_id, bool approved,
                                                  const std::vector<std::string>& permissions,
                                                  int64_t now_ms) {
  auto device_id = NewUUID();
  if (!device_id) return Fail(device_id.error());
  MutexLock lock(mu_);
  Txn txn(db_);
  if (!txn.ok()) return Fail(Sprintf("relay database: %s", sqlite3_errmsg(db_)));
  // Matching on host_id keeps a host from deciding claims on another host's offers.
  Stmt offer(db_, "SELECT expires_at_ms FROM offers WHERE offer_id = ? AND host_id = ?");
  offer.Bind(1, offer_id).Bind(2, host_id);
  auto row = offer.Step();
  if (!row) return Fail(row.error());
  if (!*row) return Refuse(404, "pairing offer not found");
  int64_t expires = offer.Int(0);
  Stmt claim(db_,
             "SELECT device_name, public_key, status, token_id, token_hash FROM claims "
             "WHERE claim_id = ? AND offer_id = ?");
  claim.Bind(1, claim_id).Bind(2, offer_id);
  row = claim.Step();
  if (!row) return Fail(row.error());
  if (!*row) return Refuse(404, "pairing claim not found");
  // Tested before the expiry, so repeating a decision gets 409 even when the offer has since
  // expired.
  if (claim.Text(2) != "pending") return Refuse(409, "pairing claim was already decided");
  // Applies to denials as well: once the offer has expired, the claim can no longer be decided
  // either way.
  if (now_ms >= expires) return Refuse(410, "pairing offer has expired");

  std::optional<DeviceRecord> device;
  if (approved) {
    DeviceRecord d;
    d.device_id = *device_id;
    d.host_id = host_id;
    d.name = claim.Text(0);
    d.public_key = claim.Text(1);
    d.permissions = permissions;
    d.created_at_ms = now_ms;
    // The device takes over the claim's token id and hash, so the token the device got from Claim
    // starts to authenticate without a new one being sent.
    Stmt insert(db_,
                "INSERT INTO devices(device_id, host_id, name, public_key, permissions, created_at_ms, token_id, "
                "token_hash) VALUES(?, ?, ?, ?, ?, ?, ?, ?)");
    insert.Bind(1, d.device_id).Bind(2, host_id).Bind(3, d.name).Bind(4, d.public_key)
        .Bind(5, JoinPermissions(permissions)).Bind(6, now_ms).Bind(7, claim.Text(3)).BindBlob(8, claim.Blob(4));
    if (auto r = insert.Run(); !r) return Fail(r.error());
    device = std::move(d);
  }
  Stmt update(db_, "UPDATE claims SET status = ?, device_id = ?, permissions = ? WHERE claim_id = ?");
  // A denied claim keeps an empty device_id and an empty permission list, whatever permissions the
  // caller passed.
  update.Bind(1, std::string(approved ? "approved" : "denied"))
      .Bind(2, device ? device->device_id : std::string())
      .Bind(3, JoinPermissions(approved ? permissions : std::vector<std::string>{}))
      .Bind(4, claim_id);
  if (auto r = update.Run(); !r) return Fail(r.error());
  if (auto r = txn.Commit(); !r) return Fail(r.error());
  return device;
}

// Lets a device follow its own claim. An unknown claim gives 404, and a token that does not match
// gives 401.
Result<ClaimState> Store::ClaimStatus(const std::string& claim_id, const std::string& device_token,
                                      int64_t now_ms) {
  auto parts = ParseToken(device_token, "trd");
  if (!parts) return Refuse(401, "invalid device token");
  MutexLock lock(mu_);
  // The join supplies the offer's expiry. Once Prune deletes the offer, its claims are gone too
  // and the answer becomes 404.
  Stmt s(db_,
         "SELECT c.status, c.device_id, c.host_id, c.permissions, c.token_id, c.token_hash, o.expires_at_ms "
         "FROM claims c JOIN offers o ON o.offer_id = c.offer_id WHERE c.claim_id = ?");
  s.Bind(1, claim_id);
  auto row = s.Step();
  if (!row) return Fail(row.error());
  if (!*row) return Refuse(404, "pairing claim not found");
  // The token has to be the one issued with this claim; a valid token from another claim is
  // refused.
  if (s.Text(4) != parts->id || !SecretMatches(parts->secret, s.Blob(5))) {
    return Refuse(401, "invalid device token");
  }
  ClaimState state;
  state.status = s.Text(0);
  // "expired" is worked out on reading and not stored, so the row still says pending. A claim
  // decided in time keeps its status after the expiry.
  if (state.status == "pending" && now_ms >= s.Int(6)) state.status = "expired";
  // The device id, host id and permissions stay empty in the other states.
  if (state.status == "approved") {
    state.device_id = s.Text(1);
    state.host_id = s.Text(2);
    state.permissions = SplitPermissions(s.Text(3));
  }
  return state;
}

Result<std::vector<DeviceRecord>> Store::Devices(const std::string& host_id) {
  MutexLock lock(mu_);
  // Newest first, with rowid ordering devices created in the same millisecond. Revoked devices are
  // listed too.
  Stmt s(db_, (std::string("SELECT ") + kDeviceColumns +
               " FROM devices WHERE host_id = ? ORDER BY created_at_ms DESC, rowid DESC").c_str());
  s.Bind(1, host_id);
  std::vector<DeviceRecord> out;
  for (;;) {
    auto r = s.Step();
    if (!r) return Fail(r.error());
    if (!*r) break;
    out.push_back(ReadDevice(s));
  }
  return out;
}

// Works like AuthenticateHost, but on devices, so the token of a claim still pending or denied
// finds nothing. A revoked device is still returned with revoked_at_ms set, which callers have to
// check.
Result<std::optional<DeviceRecord>> Store::AuthenticateDevice(const std::string& token) {
  auto parts = ParseToken(token, "trd");
  if (!parts) return std::optional<DeviceRecord>();
  MutexLock lock(mu_);
  Stmt s(db_, (std::string("SELECT ") + kDeviceColumns + ", token_hash FROM devices WHERE token_id = ?").c_str());
  s.Bind(1, parts->id);
  auto row = s.Step();
  if (!row) return Fail(row.error());
  // Column 7 is the token_hash appended after the seven columns of kDeviceColumns.
  if (!*row || !SecretMatches(parts->secret, s.Blob(7))) return std::optional<DeviceRecord>();
  return std::optional<DeviceRecord>(ReadDevice(s));
}

// Looks a device up by id alone, whichever host it belongs to and whether or not it is revoked.
Result<std::optional<DeviceRecord>> Store::Device(const std::string& device_id) {
  MutexLock lock(mu_);
  Stmt s(db_, (std::string("SELECT ") + kDeviceColumns + " FROM devices WHERE device_id = ?").c_str());
  s.Bind(1, device_id);
  auto row = s.Step();
  if (!row) return Fail(row.error());
  if (!*row) return std::optional<DeviceRecord>();
  return std::optional<DeviceRecord>(ReadDevice(s));
}

Result<DeviceRecord> Store::RevokeDevice(const std::string& host_id, const std::string& device_id,
                                         int64_t now_ms) {
  MutexLock lock(mu_);
  // The revoked_at_ms = 0 condition keeps the first revocation time. A device revoked at 5000 and
  // again at 9000 still says 5000, and the second call succeeds as well.
  Stmt update(db_, "UPDATE devices SET revoked_at_ms = ? WHERE device_id = ? AND host_id = ? AND revoked_at_ms = 0");
  update.Bind(1, now_ms).Bind(2, device_id).Bind(3, host_id);
  if (auto r = update.Run(); !r) return Fail(r.error());
  // Read back to tell an already revoked device, which is returned, from one this host does not
  // have, which gives 404; the update changes no row in either case.
  Stmt s(db_, (std::string("SELECT ") + kDeviceColumns + " FROM devices WHERE device_id = ? AND host_id = ?").c_str());
  s.Bind(1, device_id).Bind(2, host_id);
  auto row = s.Step();
  if (!row) return Fail(row.error());
  if (!*row) return Refuse(404, "device not found");
  return ReadDevice(s);
}

// Deletes old offers, and their claims through the cascade. Devices already approved are not
// affected.
Status Store::Prune(int64_t now_ms) {
  MutexLock lock(mu_);
  Stmt s(db_, "DELETE FROM offers WHERE expires_at_ms < ?");
  // Offers are kept for an hour past their expiry, during which ClaimStatus can still answer
  // "expired". At now_ms 10000000 the limit is 6400000, and an offer that expired exactly then
  // stays until a later run.
  s.Bind(1, now_ms - 3600 * 1000);
  return s.Run();
}

}  // namespace tiderun::relay
