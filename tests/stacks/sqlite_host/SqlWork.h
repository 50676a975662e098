/*
 * SqlWork.h - the database work the stack test and the benchmark run: an
 * in-memory database of the SQL engine, a table filled in transactions
 * through a prepared statement, an index, queries, updates and deletes, and
 * the database closed again (it frees all it took).
 */
#ifndef SQL_WORK_H
#define SQL_WORK_H

#include <stdio.h>

#include "sqlite3.h"

/* The work on Rows rows; 0 on success, else the engine's error code. */
static int SqlWork(int rows) {
  sqlite3 *db = NULL;
  sqlite3_stmt *insert = NULL, *query = NULL;
  char name[64];
  int i, result = sqlite3_open(":memory:", &db);
  if (result == SQLITE_OK)
    result = sqlite3_exec(db,
                          "CREATE TABLE orders(id INTEGER PRIMARY KEY, customer TEXT, note TEXT,"
                          " amount REAL)",
                          NULL, NULL, NULL);
  if (result == SQLITE_OK)
    result = sqlite3_prepare_v2(db, "INSERT INTO orders(customer, note, amount) VALUES(?, ?, ?)", -1,
                                &insert, NULL);
  for (i = 0; i < rows && result == SQLITE_OK; ++i) {
    if (i % 500 == 0)
      result = sqlite3_exec(db, i == 0 ? "BEGIN" : "COMMIT; BEGIN", NULL, NULL, NULL);
    sprintf(name, "customer %d", (i * 7919) % (rows / 4 + 1));
    sqlite3_bind_text(insert, 1, name, -1, SQLITE_TRANSIENT);
    sprintf(name, "order %d of a customer, with a note long enough to be a real one", i);
    sqlite3_bind_text(insert, 2, name, -1, SQLITE_TRANSIENT);
    sqlite3_bind_double(insert, 3, (i % 1000) / 10.0);
    if (sqlite3_step(insert) != SQLITE_DONE)
      result = sqlite3_errcode(db);
    sqlite3_reset(insert);
  }
  if (result == SQLITE_OK)
    result = sqlite3_exec(db,
                          "COMMIT; CREATE INDEX by_customer ON orders(customer);"
                          " UPDATE orders SET amount = amount * 1.1 WHERE id % 3 = 0;"
                          " DELETE FROM orders WHERE id % 5 = 0",
                          NULL, NULL, NULL);
  if (result == SQLITE_OK)
    result = sqlite3_prepare_v2(db,
                                "SELECT customer, count(*), sum(amount), group_concat(note) FROM orders"
                                " GROUP BY customer ORDER BY sum(amount) DESC",
                                -1, &query, NULL);
  while (result == SQLITE_OK && sqlite3_step(query) == SQLITE_ROW)
    (void)sqlite3_column_text(query, 3);
  sqlite3_finalize(query);
  sqlite3_finalize(insert);
  sqlite3_close(db);
  return result;
}

#endif /* SQL_WORK_H */
