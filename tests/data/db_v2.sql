-- A library file at schema version 2: tracks created before the artist columns were appended,
-- playlists without origin or cover columns, no playlist_entries table yet.
CREATE TABLE music_sources (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  provider TEXT NOT NULL,
  root_path TEXT NOT NULL,
  status TEXT NOT NULL DEFAULT 'active',
  last_scan_at TEXT,
  created_at TEXT NOT NULL DEFAULT (datetime('now')),
  UNIQUE (provider, root_path)
);
CREATE TABLE tracks (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  source_id INTEGER NOT NULL REFERENCES music_sources(id) ON DELETE CASCADE,
  path TEXT NOT NULL,
  format TEXT NOT NULL,
  size INTEGER NOT NULL,
  sha256 TEXT NOT NULL,
  title TEXT NOT NULL DEFAULT '',
  artist TEXT NOT NULL DEFAULT '',
  album TEXT NOT NULL DEFAULT '',
  track_number INTEGER NOT NULL DEFAULT 0,
  year INTEGER,
  cover_ref TEXT,
  convert_status TEXT NOT NULL DEFAULT 'none',
  converted_path TEXT,
  scanned_at TEXT NOT NULL DEFAULT (datetime('now')),
  duration_ms INTEGER NOT NULL DEFAULT 0,
  artists_json TEXT NOT NULL DEFAULT '[]',
  album_artist TEXT,
  UNIQUE (source_id, path)
);
CREATE TABLE playlists (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  name TEXT NOT NULL UNIQUE,
  created_at TEXT NOT NULL DEFAULT (datetime('now')),
  updated_at TEXT NOT NULL DEFAULT (datetime('now'))
);
CREATE TABLE playlist_tracks (
  playlist_id INTEGER NOT NULL REFERENCES playlists(id) ON DELETE CASCADE,
  track_id INTEGER NOT NULL REFERENCES tracks(id) ON DELETE CASCADE,
  position INTEGER NOT NULL,
  added_at TEXT NOT NULL DEFAULT (datetime('now')),
  PRIMARY KEY (playlist_id, track_id)
);
INSERT INTO music_sources (id, provider, root_path) VALUES (1, 'local', '@DIR@');
INSERT INTO tracks (id, source_id, path, format, size, sha256, title, artist, duration_ms)
  VALUES (1, 1, '@DIR@/present.mp3', '.mp3', 10, 'aa', '晴天', '周杰伦', 269000);
INSERT INTO tracks (id, source_id, path, format, size, sha256, title, artist)
  VALUES (2, 1, '@DIR@/gone.mp3', '.mp3', 20, 'bb', 'Gone', 'Nobody');
INSERT INTO playlists (id, name) VALUES (1, 'Old list');
INSERT INTO playlist_tracks (playlist_id, track_id, position) VALUES (1, 1, 0);
PRAGMA user_version = 2;
