"""The platform's skills hub: tools.skills_hub, as the hub scripts call it.

  GitHubAuth()                                  a token holder (no network)
  create_source_router(auth)                    a router whose `sources` lists the hub's sources
  unified_search(query, router, source, limit)  every source's search(query, limit), in router
                                                order, the first `limit` results
  source.source_id, source.search(query, limit) results whose name or description holds the
                                                query (case-insensitive), the first `limit`
  result.name, .description, .source, .identifier, .trust_level, .repo, .path, .tags, .extra

The default hub has three sources: official (builtin: git, docker, pdf-tools), community
(community: git, weather, notes) and github (trusted: kanban-helper, release-notes).
A module rule on create_source_router with {"variant": V} builds another hub; V is a
name of NAMED below or an object:
  {"sources": [{"id": ID, "trust": LEVEL, "count": N, "prefix": P, "results": [{...}],
                "raise": MESSAGE, "callable_id": bool}],
   "callable_sources": bool}
"count" results named "<prefix>-<nn>" (prefix default: the id) with trust LEVEL and source ID;
"results" adds explicit ones (keys as the attributes; a key left out is no attribute);
"raise" makes the source's search raise RuntimeError(MESSAGE); "callable_id" gives the
source a source_id() method, "callable_sources" the router a sources() method.
Calls are logged and scripted as every module call (a rule's sleep, stdout, raise, exit).
"""

DEFAULT_HUB = {"sources": [
    {"id": "official", "trust": "builtin", "results": [
        {"name": "git", "description": "Work with git repositories"},
        {"name": "docker", "description": "Build and run containers"},
        {"name": "pdf-tools", "description": "Read and fill PDF files"}]},
    {"id": "community", "trust": "community", "results": [
        {"name": "git", "description": "A community take on git"},
        {"name": "weather", "description": "Forecasts"},
        {"name": "notes", "description": "Plain-text notes"}]},
    {"id": "github", "trust": "trusted", "results": [
        {"name": "kanban-helper", "description": "Boards and lanes"},
        {"name": "release-notes", "description": "Draft release notes"}]},
]}

NAMED = {
    # 45 results after merging: 15 official, 20 community, 10 github, all names distinct.
    "many": {"sources": [{"id": "official", "trust": "builtin", "count": 15},
                         {"id": "community", "trust": "community", "count": 20},
                         {"id": "github", "trust": "trusted", "count": 10}]},
    # 250 results of three sources, each within its source's limit, for the benchmark.
    "bench": {"sources": [{"id": "official", "trust": "builtin", "count": 100},
                          {"id": "community", "trust": "community", "count": 50},
                          {"id": "github", "trust": "trusted", "count": 100}]},
    "empty": {"sources": [{"id": "official", "trust": "builtin"}, {"id": "community", "trust": "community"}]},
    # The community source fails; the others answer.
    "raising": {"sources": [{"id": "official", "trust": "builtin", "count": 2},
                            {"id": "community", "trust": "community", "raise": "community index unreachable"},
                            {"id": "github", "trust": "trusted", "count": 2}]},
}


class GitHubAuth:
    def __init__(self, *args, **kwargs):
        self.token = None


class HubResult:
    def __init__(self, fields):
        for key, value in fields.items():
            setattr(self, key, value)


class _Source:
    def __init__(self, spec):
        self._id = spec["id"]
        self._raise = spec.get("raise")
        trust = spec.get("trust", "community")
        prefix = spec.get("prefix", self._id)
        rows = [dict({"source": self._id, "trust_level": trust}, **row) for row in spec.get("results", [])]
        for n in range(spec.get("count", 0)):
            name = "%s-%02d" % (prefix, n)
            rows.append({"name": name, "description": "Skill %s" % name, "source": self._id,
                         "identifier": "%s/%s" % (self._id, name), "trust_level": trust,
                         "repo": "example/%s" % self._id, "path": "skills/%s" % name, "tags": [self._id],
                         "extra": {"rank": n}})
        for row in rows:
            row.setdefault("identifier", "%s/%s" % (self._id, row.get("name")))
        self._rows = rows
        if spec.get("callable_id"):
            self.source_id = lambda: self._id
        else:
            self.source_id = self._id

    def search(self, query, limit):
        if self._raise:
            raise RuntimeError(self._raise)
        q = str(query).lower()
        hits = [row for row in self._rows
                if q in str(row.get("name", "")).lower() or q in str(row.get("description", "")).lower()]
        return [HubResult(row) for row in hits[:limit]]


class _Router:
    def __init__(self, spec):
        sources = [_Source(s) for s in spec.get("sources", [])]
        if spec.get("callable_sources"):
            self.sources = lambda: list(sources)
        else:
            self.sources = sources


def create_source_router(auth=None, *args, **kwargs):
    return _Router(DEFAULT_HUB)


def _router_variant(variant):
    return _Router(NAMED[variant] if isinstance(variant, str) else variant)


def unified_search(query, router, source_filter="all", limit=20, *args, **kwargs):
    sources = router.sources() if callable(router.sources) else router.sources
    found = []
    for source in sources:
        source_id = source.source_id() if callable(source.source_id) else source.source_id
        if source_filter not in ("all", source_id):
            continue
        found.extend(source.search(query, limit))
    return found[:limit]


MODULE = "tools.skills_hub"
DEFAULTS = {MODULE: {"GitHubAuth": GitHubAuth, "create_source_router": create_source_router,
                     "unified_search": unified_search}}
VARIANTS = {(MODULE, "create_source_router"): _router_variant}
