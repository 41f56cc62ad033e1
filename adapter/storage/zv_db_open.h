// Creating, opening and compacting the database file by path.
#pragma once
#include <string>

#include "zv_db_file.h"

// Writes a new database (the header given, no records, sealed digest) and
// returns its open handle. WINBIO_E_DATABASE_ALREADY_EXISTS when the file is
// there; nothing of it appears on disk unless it is complete.
HRESULT _CreateDatabase(const ZV_DB_FILE_HEADER& header, const std::u16string& path, zvp_file** handle);
// Opens an existing database after the integrity check; header receives its header.
HRESULT _OpenDatabase(const std::u16string& path, zvp_file** handle, ZV_DB_FILE_HEADER* header);
// Rewrites the file without its deleted records (nothing is rewritten for a
// database without records). The database must not be open.
HRESULT _PurgeDeletedRecords(const std::u16string& path);
