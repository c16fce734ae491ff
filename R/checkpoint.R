# Checkpoints of a chain run in chunks.
#
# A checkpoint directory holds KEY, one line "kavro-checkpoint 3 <digest of
# the inputs>", and one file a call, part-<call number>-<md5 of the file>.rds,
# each a list with the format tag, the key, the call number, the counts and
# state after the call (`at`), the generator's state after it (`seed`), the
# call's draws and its per-iteration statistics (NUTS; NULL otherwise).
# Every file is written under a temporary name in the same directory and
# renamed into place, so a file is either complete or absent; the md5 in a
# part's name finds one that was damaged afterwards.
#
# Format 4 is format 3 for runs of fixed length; a run to an ESS target
# reads format 4 only (its chains stop together at a pooled check, where
# those of format 3 stopped one by one).
#
# Format 3 differs from format 2 in the NUTS state only: p + 6 values, the
# last the chain's sum of accept statistics, which format 2 kept (rounded
# call by call) as the first count of `at$n_acc` beside a state of p + 5
# values. Format 2 is still read: its parts' states get that sum appended.
# The keys of both formats are the same (see sampler_key_state()), so a format-2
# run resumes, with the same draws, and goes on in format 3 parts.

checkpoint_format <- "kavro-checkpoint 4"
checkpoint_formats_read <- c("kavro-checkpoint 2", "kavro-checkpoint 3",
                             checkpoint_format)

# The formats a run resumes from: a run of fixed length any of them; a run
# to an ESS target only the current one, since its chains used to stop one
# by one, and now stop together.
checkpoint_formats_for <- function(plan) {
  if (is.null(plan$ess)) checkpoint_formats_read else checkpoint_format
}
part_pattern <- "^part-([0-9]{6,})-([0-9a-f]{32})\\.rds$"

checkpoint_error <- function(msg) kavro_stop(msg, "checkpoint", fun = NULL)

# MD5 of a sequence of values: each written with its type and dimensions,
# atomic vectors as their bytes, anything else serialized. The bytes are
# those writeBin() would write to a file, hashed in memory (no temporary
# file: a full or read-only temporary directory must not make every key
# the same); the vectors' own bytes are hashed where they lie.
digest_values <- function(values) {
  pieces <- list()
  add <- function(x) pieces[[length(pieces) + 1L]] <<- x
  tryCatch({
    for (v in values) {
      if (is.null(v)) {
        add(writeBin("NULL", raw()))
      } else if (is.atomic(v) && !is.character(v) && !is.complex(v)) {
        add(writeBin(c(typeof(v), class(v)), raw()))
        add(writeBin(as.double(c(length(dim(v)), dim(v), length(v))), raw()))
        add(v)
      } else {
        add(serialize(v, NULL, version = 2L))
      }
    }
    .cpp_md5(pieces)
  }, error = function(e) {
    kavro_stop("cannot make the checkpoint key (the digest of the inputs)",
               "checkpoint", fun = NULL, parent = e)
  })
}

# The digest of what every chain of a run shares: the target and the run
# lengths (not the chunk: any chunk length continues exactly).
inputs_digest <- function(target, plan) {
  # A run that stops at an ESS target digests its schedule as well; a run
  # of fixed length keeps the key it has always had.
  digest_values(c(target_values(target),
                  list(plan$burn_in, plan$n_iter, plan$thin),
                  if (!is.null(plan$ess)) list(plan$ess)))
}

# A chain's key: the shared digest, its initial state and the generator's
# state it starts from (its stream).
chain_key <- function(inputs, init, seed) {
  digest_values(list(inputs, init, seed))
}

# A part's `at` in the current format: a NUTS part of format 2 (whose
# counts are four, the first the accept sum) gets the sum appended to its
# state.
part_at <- function(part) {
  at <- part$at
  if (identical(part$format, "kavro-checkpoint 2") && length(at$n_acc) == 4L) {
    at$last <- c(at$last, at$n_acc[[1L]])
  }
  at
}

# Refuses a checkpoint directory made for other inputs, or one that is not
# a checkpoint at all; reads the key only. TRUE when there is a run to
# resume.
checkpoint_check <- function(dir, key, formats = checkpoint_formats_read) {
  if (!file.exists(dir)) {
    checkpoint_creatable(dir)
    return(invisible(FALSE))
  }
  if (!dir.exists(dir)) {
    checkpoint_error(sprintf("checkpoint '%s' is a file, not a directory",
                             dir))
  }
  key_file <- file.path(dir, "KEY")
  if (!file.exists(key_file)) {
    left <- grep("^\\.tmp-", list.files(dir, all.files = TRUE,
                                        no.. = TRUE), value = TRUE,
                 invert = TRUE)
    if (length(grep(part_pattern, left))) {
      # Saved calls without the key they were made for: a KEY lost or
      # deleted after the run started.
      checkpoint_corrupt(dir, "its KEY file is missing")
    }
    if (length(left)) {
      checkpoint_error(sprintf(paste("checkpoint '%s' holds other files and",
                                     "no Kavro checkpoint; give an empty or",
                                     "new directory"), dir))
    }
    return(invisible(FALSE))
  }
  # A key without any saved call holds nothing to resume: a run whose first
  # call failed (bad input), or was stopped, leaves such a directory.
  if (!length(grep(part_pattern, list.files(dir)))) return(invisible(FALSE))
  line <- tryCatch(readLines(key_file, warn = FALSE),
                   error = function(e) character(0))
  read <- paste0(formats, " ")
  if (length(line) == 1L && grepl("^kavro-checkpoint [0-9]+ ", line) &&
      !any(startsWith(line, read))) {
    checkpoint_error(sprintf(paste(
      "checkpoint '%s' was written in another format (%s) by another",
      "version of Kavro; delete it to start again"), dir,
      sub("^(kavro-checkpoint [0-9]+) .*", "\\1", line)))
  }
  if (length(line) != 1L ||
      !grepl("^kavro-checkpoint [0-9]+ [0-9a-f]{32}$", line)) {
    checkpoint_corrupt(dir, "its KEY file is damaged")
  }
  if (!identical(sub(".* ", "", line), key)) {
    checkpoint_error(sprintf(paste(
      "checkpoint '%s' was made for other inputs (data, prior, proposal,",
      "initial state, run lengths, or starting generator state or seed);",
      "delete it or give another path"), dir))
  }
  invisible(TRUE)
}

# A checkpoint directory that does not exist yet must be one that can be
# made: refuses a path under an existing file (such as the chain-k
# directories of rwm_chains() under a checkpoint that is a file), before
# any chain runs rather than at its first save.
checkpoint_creatable <- function(dir) {
  up <- dirname(dir)
  while (!file.exists(up) && !identical(dirname(up), up)) up <- dirname(up)
  if (file.exists(up) && !dir.exists(up)) {
    checkpoint_error(sprintf(paste("cannot create checkpoint '%s': '%s' is a",
                                   "file, not a directory"), dir, up))
  }
  invisible()
}

checkpoint_corrupt <- function(dir, why) {
  checkpoint_error(sprintf(paste("checkpoint '%s' is truncated or corrupt",
                                 "(%s); delete it to start again"), dir, why))
}

# Atomic write: write(tmp) fills a temporary file in the same directory,
# which is then renamed to name, or to name(tmp) when name is a function
# (a name made from the file's contents). Returns the final path.
write_atomic <- function(dir, name, write) {
  tmp <- file.path(dir, sprintf(".tmp-%d-write", Sys.getpid()))
  on.exit(if (file.exists(tmp)) unlink(tmp))
  write(tmp)
  if (is.function(name)) name <- name(tmp)
  final <- file.path(dir, name)
  if (!file.rename(tmp, final)) {
    checkpoint_error(sprintf("cannot write to checkpoint '%s'", dir))
  }
  invisible(final)
}

checkpoint_start <- function(dir, key) {
  if (!dir.exists(dir) && !dir.create(dir, recursive = TRUE) &&
      !dir.exists(dir)) {
    checkpoint_error(sprintf("cannot create checkpoint '%s'", dir))
  }
  write_atomic(dir, "KEY", function(f) {
    writeLines(paste(checkpoint_format, key), f)
  })
}

checkpoint_save <- function(dir, key, i, at, draws, stats, seed) {
  if (i == 1L) checkpoint_start(dir, key)
  part <- list(format = checkpoint_format, key = key, call = i, at = at,
               seed = seed, draws = draws, stats = stats)
  write_atomic(dir, function(tmp) {
    sprintf("part-%06d-%s.rds", i, unname(tools::md5sum(tmp)))
  }, function(f) saveRDS(part, f, compress = FALSE))
}

# The saved run: NULL for a new one, else the counts and state after the
# last saved call, the generator's state then and the draws and statistics
# of every call.
checkpoint_load <- function(dir, key, formats = checkpoint_formats_read) {
  if (!checkpoint_check(dir, key, formats)) return(NULL)
  files <- list.files(dir, all.files = TRUE, no.. = TRUE)
  unlink(file.path(dir, grep("^\\.tmp-", files, value = TRUE)))
  parts <- grep(part_pattern, files, value = TRUE)
  if (!length(parts)) return(NULL)
  number <- as.integer(sub(part_pattern, "\\1", parts))
  parts <- parts[order(number)]
  number <- sort(number)
  if (!identical(number, seq_along(parts))) {
    checkpoint_corrupt(dir, "a part is missing")
  }
  draws <- vector("list", length(parts))
  stats <- vector("list", length(parts))
  at <- NULL
  seed <- NULL
  for (i in seq_along(parts)) {
    f <- file.path(dir, parts[i])
    if (!identical(unname(tools::md5sum(f)), sub(part_pattern, "\\2",
                                                 parts[i]))) {
      checkpoint_corrupt(dir, paste(parts[i], "does not match its checksum"))
    }
    part <- tryCatch(readRDS(f), error = function(e) NULL)
    ok <- is.list(part) && isTRUE(part$format %in% formats) &&
      identical(part$key, key) && identical(part$call, i) &&
      is.list(part$at) && is.matrix(part$draws) && is.integer(part$seed)
    if (!ok) checkpoint_corrupt(dir, paste(parts[i], "cannot be read"))
    if (!is.null(at) && (part$at$burn_done < at$burn_done ||
                         part$at$iter_done < at$iter_done)) {
      checkpoint_corrupt(dir, paste(parts[i], "goes backwards"))
    }
    at <- part_at(part)
    seed <- part$seed
    draws[[i]] <- part$draws
    stats[i] <- list(part$stats)
  }
  list(at = at, seed = seed, draws = draws, stats = stats)
}
