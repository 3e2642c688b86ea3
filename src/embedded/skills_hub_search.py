"""The skills hub's search for the Skills page: the platform's unified search
over every hub source, one JSON array of hub entries on one line of standard
output. Run with the platform's interpreter; its argument is the query."""
import json
import sys

# The hub result's attributes, in the order each entry is printed.
ENTRY_KEYS = ("name", "description", "source", "identifier", "trust_level", "repo", "path", "tags", "extra")
SEARCH_LIMIT = 20


def hub_entry(result):
    return {key: getattr(result, key, None) for key in ENTRY_KEYS}


def search(query, hub):
    router = hub.create_source_router(hub.GitHubAuth())
    return [hub_entry(result) for result in hub.unified_search(query, router, "all", SEARCH_LIMIT)]


def main(argv):
    from tools import skills_hub

    sys.stdout.write(json.dumps(search(argv[1], skills_hub)) + "\n")


if __name__ == "__main__":
    main(sys.argv)
