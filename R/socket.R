# The message protocol of the socket workers of parallel::makeCluster(),
# spoken directly so that the chains' results are read worker by worker: a
# worker that dies then fails only the chain it was running.
#
# A request is an "EXEC" message, list(type = "EXEC", data = list(fun,
# args, return = TRUE, tag), tag = NULL); the worker answers with a
# "VALUE" message, list(type = "VALUE", value, success, time, tag) carrying
# the request's tag back; each is serialized on the node's connection, in
# XDR unless the node is a SOCK0node. This is what parallel's worker loop
# (workCommand(), sendData.SOCKnode() and recvData.SOCKnode()) does in the
# R versions Kavro supports (written against R 4.2.2; the format has been
# the same since parallel took over snow's socket workers). parallel does
# not export it, so socket_protocol_ok() checks it on every cluster before
# the chains are sent, with a request answered by a known value; where it
# fails (another version of parallel, another kind of cluster), the chains
# go through parallel::clusterApplyLB() instead.

# TRUE when every node of `cl` is a socket node that answers a probe
# request as described above, within `timeout` seconds.
socket_protocol_ok <- function(cl, timeout = 60) {
  socket <- inherits(cl, "SOCKcluster") && length(cl) > 0L &&
    all(vapply(cl, function(node) inherits(node$con, "connection"), NA))
  if (!socket) return(FALSE)
  token <- "kavro-socket-probe"
  probe <- function() "kavro-socket-probe"
  # Sent without this namespace, so that the probe needs nothing loaded.
  environment(probe) <- globalenv()
  # One node at a time, each answered before the next is asked, so that a
  # node that fails leaves no other with an answer unread.
  for (node in seq_along(cl)) {
    if (!socket_send(cl[[node]], probe, list(), token)) return(FALSE)
    # An answer left unread by an earlier call comes first: read on to the
    # probe's own.
    repeat {
      ready <- tryCatch(socketSelect(list(cl[[node]]$con), timeout = timeout),
                        error = function(e) FALSE)
      if (!isTRUE(ready)) return(FALSE)
      msg <- socket_receive(cl[[node]])
      if (!is.list(msg) || !identical(msg$type, "VALUE")) return(FALSE)
      if (identical(msg$tag, token)) break
    }
    if (!isTRUE(msg$success) || !identical(msg$value, token)) return(FALSE)
  }
  TRUE
}

# Sends fun(args) to the worker of `node` with `tag`; FALSE when the
# connection is broken.
socket_send <- function(node, fun, args, tag) {
  msg <- list(type = "EXEC",
              data = list(fun = fun, args = args, return = TRUE, tag = tag),
              tag = NULL)
  tryCatch({
    serialize(msg, node$con, xdr = !inherits(node, "SOCK0node"))
    TRUE
  }, error = function(e) FALSE)
}

# The next message from the worker of `node`, or NULL when its connection
# broke (the worker is gone).
socket_receive <- function(node) {
  tryCatch(unserialize(node$con), error = function(e) NULL)
}

# Runs fun(k, job) for every k of idx on the workers of `cl`, each task
# sent to the next free worker; a worker whose connection breaks leaves
# its task's result NULL and gets no other; tasks never started when every
# worker has died fail. done(k) is called as task k comes back with a
# chain.
socket_run <- function(cl, idx, fun, job, done = NULL) {
  results <- vector("list", length(idx))
  live <- rep(TRUE, length(cl))
  running <- rep(NA_integer_, length(cl))
  queue <- idx
  repeat {
    for (node in which(live & is.na(running))) {
      if (!length(queue)) break
      if (socket_send(cl[[node]], fun, list(queue[1L], job), queue[1L])) {
        running[node] <- queue[1L]
        queue <- queue[-1L]
      } else {
        live[node] <- FALSE
      }
    }
    busy <- which(!is.na(running))
    if (!length(busy)) break
    ready <- socketSelect(lapply(cl[busy], `[[`, "con"), timeout = 1)
    for (node in busy[ready]) {
      k <- running[node]
      running[node] <- NA_integer_
      msg <- socket_receive(cl[[node]])
      if (is.null(msg)) {
        # The connection broke: the worker is gone, with task k.
        live[node] <- FALSE
        results[match(k, idx)] <- list(NULL)
        next
      }
      value <- msg$value
      if (!isTRUE(msg$success)) {
        value <- chain_failure(sub("\n$", "", as.character(value)),
                               attr(value, "condition"))
      }
      results[[match(k, idx)]] <- value
      if (!is.null(done) && inherits(value, "kavro_chain")) done(k)
    }
  }
  for (k in queue) {
    results[[match(k, idx)]] <- chain_failure(
      "not started: every worker of the cluster died")
  }
  results
}
