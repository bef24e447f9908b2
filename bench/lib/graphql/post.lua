-- wrk: POST the benchmark's query (the body comes from the environment).
wrk.method = "POST"
wrk.body = os.getenv("NW_BENCH_BODY")
wrk.headers["Content-Type"] = "application/json"
