# Designs whose variables live in a database table (survey's DBIsvydesign):
# the model's variables are read from the table, and the fit is the one of
# the same design held in memory.
skip_if_not_installed("survey")
skip_if_not_installed("RSQLite")
skip_if_not_installed("DBI")

# apiclus1 in an SQLite file, its names without dots (survey's queries
# read a dot as table.column).
api_database <- function() {
  env <- new.env()
  utils::data(api, package = "survey", envir = env)
  d <- env$apiclus1
  names(d) <- gsub(".", "_", names(d), fixed = TRUE)
  file <- tempfile(fileext = ".db")
  con <- DBI::dbConnect(RSQLite::SQLite(), file)
  DBI::dbWriteTable(con, "apiclus1", d)
  DBI::dbDisconnect(con)
  list(file = file, data = d)
}

# The design of apiclus1 read from the table of api_database()'s file.
db_design <- function(db, ...) {
  survey::svydesign(ids = ~dnum, weights = ~pw, fpc = ~fpc, data = "apiclus1",
                    dbtype = "SQLite", dbname = db$file, ...)
}

test_that("a database-backed design fits as the same design in memory does", {
  skip_under_memcheck()
  db <- api_database()
  on.exit(unlink(db$file))
  make <- function(data, ...) {
    survey::svydesign(ids = ~dnum, weights = ~pw, fpc = ~fpc, data = data,
                      ...)
  }
  in_db <- make("apiclus1", dbtype = "SQLite", dbname = db$file)
  on.exit(suppressWarnings(close(in_db)), add = TRUE, after = FALSE)
  expect_s3_class(in_db, "DBIsvydesign")
  in_memory <- make(db$data)
  f <- sch_wide ~ ell + meals + stype
  fit <- function(des, ...) {
    short_chains(kavro_logit(f, design = des, chains = 2L, burn_in = 50L,
                             n_iter = 100L, seed = 4, progress = FALSE, ...))
  }
  a <- fit(in_db)
  b <- fit(in_memory)
  for (el in c("draws", "theta_hat", "H", "J", "W", "w_sampling", "df")) {
    expect_identical(a[[el]], b[[el]], label = el)
  }
  sv <- survey::svyglm(f, design = in_db, family = stats::quasibinomial())
  # svyglm's IRLS stops at its own tolerance, and its SEs are taken there.
  expect_equal(a$theta_hat, stats::coef(sv), tolerance = 1e-6)
  expect_equal(unname(a$se_design), unname(sqrt(diag(stats::vcov(sv)))),
               tolerance = 1e-5)
  # subset reads its variables from the table too.
  s <- fit(in_db, subset = api00 > 600)
  expect_identical(s$draws, fit(in_memory, subset = api00 > 600)$draws)
  # Only the formula's variables were read.
  expect_setequal(names(a$variables), c("sch_wide", "ell", "meals", "stype"))

  rep_db <- survey::svrepdesign(
    data = "apiclus1", dbtype = "SQLite", dbname = db$file, type = "JK1",
    repweights = as.data.frame(as.matrix(
      survey::as.svrepdesign(in_memory, type = "JK1")$repweights)),
    weights = ~pw, combined.weights = FALSE, scale = 14 / 15)
  on.exit(close(rep_db), add = TRUE, after = FALSE)
  r <- fit(rep_db, adjust = "magnitude")
  expect_equal(r$theta_hat, a$theta_hat, tolerance = 1e-12)
  close(in_db)
  expect_error(fit(in_db), "connection of the design .* is closed",
               class = "kavro_error_input")
})

test_that("a table whose rows changed after the design was made is named", {
  skip_under_memcheck()
  db <- api_database()
  on.exit(unlink(db$file))
  des <- db_design(db)
  on.exit(suppressWarnings(close(des)), add = TRUE, after = FALSE)
  con <- DBI::dbConnect(RSQLite::SQLite(), db$file)
  more <- db$data[1:2, ]
  more[] <- lapply(more, function(v) if (is.factor(v)) as.character(v) else v)
  DBI::dbAppendTable(con, "apiclus1", more)
  DBI::dbDisconnect(con)
  expect_error(kavro_logit(sch_wide ~ ell, design = des, progress = FALSE),
               "the table 'apiclus1' has 185 rows but the design was made with 183 in kavro_logit",
               fixed = TRUE, class = "kavro_error_input")
})

test_that("a database-backed design made with pps = says it was dropped", {
  skip_under_memcheck()
  db <- api_database()
  on.exit(unlink(db$file))
  # Called directly: the design's call is where pps = is seen.
  in_db <- survey::svydesign(ids = ~dnum, weights = ~pw, fpc = ~fpc,
                             data = "apiclus1", dbtype = "SQLite",
                             dbname = db$file, pps = "brewer")
  on.exit(suppressWarnings(close(in_db)), add = TRUE, after = FALSE)
  expect_warning(short_chains(kavro_logit(sch_wide ~ ell, design = in_db,
                                          chains = 2L, n_iter = 50L,
                                          seed = 1L, progress = FALSE)),
                 "made with pps =, which svydesign\\(\\) drops",
                 class = "kavro_warning_design")
})
