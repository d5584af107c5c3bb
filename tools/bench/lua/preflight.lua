-- A CORS preflight from an allowed origin, answered by the CORS layer alone.
wrk.method = "OPTIONS"
wrk.path = "/account/register"
wrk.headers["Origin"] = "http://localhost:4200"
wrk.headers["Access-Control-Request-Method"] = "POST"
wrk.headers["Access-Control-Request-Headers"] = "content-type"
