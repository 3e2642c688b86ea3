"""The skills hub's catalogue for the Skills page, one page at a time: every
selected source searched in full (up to its limit), merged by name keeping
the most trusted entry, sorted and paged here. One JSON object on one line
of standard output. Run with the platform's interpreter; its arguments are
the page, the page size and the source filter ("all" for every source)."""
import json
import sys

# The hub result's attributes, in the order each entry is printed.
ENTRY_KEYS = ("name", "description", "source", "identifier", "trust_level", "repo", "path", "tags", "extra")
TRUST_RANKS = {"builtin": 3, "trusted": 2, "community": 1}
SOURCE_LIMITS = {
    "official": 100,
    "skills-sh": 100,
    "well-known": 25,
    "github": 100,
    "clawhub": 50,
    "claude-marketplace": 50,
    "lobehub": 50,
}
OTHER_SOURCE_LIMIT = 50
# Searched whatever the filter says.
ALWAYS_SEARCHED = "official"


def hub_entry(result):
    return {key: getattr(result, key, None) for key in ENTRY_KEYS}


def _text(value):
    return value if isinstance(value, str) else None


def trust_rank(result):
    return TRUST_RANKS.get(_text(getattr(result, "trust_level", None)), 0)


def source_limit(source_id):
    return SOURCE_LIMITS.get(_text(source_id), OTHER_SOURCE_LIMIT)


def router_sources(router):
    sources = router.sources
    return list(sources() if callable(sources) else sources)


def source_id_of(source):
    value = getattr(source, "source_id", None)
    return value() if callable(value) else value


def collect(router, source_filter):
    """Every result of the selected sources, in router order; a source whose
    search fails is left out."""
    results = []
    for source in router_sources(router):
        source_id = source_id_of(source)
        if source_filter != "all" and source_id != source_filter and source_id != ALWAYS_SEARCHED:
            continue
        try:
            found = source.search("", source_limit(source_id))
        except Exception:
            continue
        results.extend(found)
    return results


def merge_by_name(results):
    """One result per exact name: the most trusted, the first met on a tie,
    in the place of the first met."""
    kept = {}
    for result in results:
        name = getattr(result, "name", None)
        if name not in kept or trust_rank(result) > trust_rank(kept[name]):
            kept[name] = result
    return list(kept.values())


def sort_key(result):
    name = _text(getattr(result, "name", None)) or ""
    return (-trust_rank(result), 0 if getattr(result, "source", None) == ALWAYS_SEARCHED else 1, name.lower())


def page_of(results, page, size):
    size = max(1, size)
    total = len(results)
    total_pages = max(1, -(-total // size))
    page = min(max(1, page), total_pages)
    items = results[(page - 1) * size:page * size]
    return {"page": page, "size": size, "total": total, "total_pages": total_pages,
            "items": [hub_entry(result) for result in items]}


def browse(page, size, source_filter, hub):
    router = hub.create_source_router(hub.GitHubAuth())
    results = sorted(merge_by_name(collect(router, source_filter)), key=sort_key)
    return page_of(results, page, size)


def main(argv):
    from tools import skills_hub

    reply = browse(int(argv[1]), int(argv[2]), argv[3], skills_hub)
    sys.stdout.write(json.dumps(reply) + "\n")


if __name__ == "__main__":
    main(sys.argv)
