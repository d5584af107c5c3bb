-- GET of a path without a route: the router's 404 answer (nginx: its static 404).
wrk.method = "GET"
wrk.path = "/nowhere"
