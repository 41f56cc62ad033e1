// Creating, opening and compacting the database file by path.
#pragma once
#include <string>

#include "zv_db_file.h"
#include "zv_db_image.h"

// Writes a new database (the header given, no records, sealed digest) and
// returns its open handle and (optional) image. WINBIO_E_DATABASE_ALREADY_EXISTS
// when the file is there; nothing of it appears on disk unless it is complete.
HRESULT _CreateDatabase(const ZV_DB_FILE_HEADER& header, const std::u16string& path, zvp_file** handle,
                        zv_db_image_ptr* image = nullptr);
// Opens an existing database after the integrity check; header receives its
// header and image (optional) the verified image every query is served from.
HRESULT _OpenDatabase(const std::u16string& path, zvp_file** handle, ZV_DB_FILE_HEADER* header,
                      zv_db_image_ptr* image = nullptr);
// Rewrites the file without its deleted records, from the verified image of
// the file the path names (followed if another handle replaced it). Nothing
// is written when no record is deleted. handle and image are the caller's
// open database and may be replaced as zv_db_range_lock does.
HRESULT zv_db_purge(const char16_t* path, zvp_file** handle, zv_db_image_ptr* image);
// The same for a database that is not open: opens it by path first.
HRESULT _PurgeDeletedRecords(const std::u16string& path);
