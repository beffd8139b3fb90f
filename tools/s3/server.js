// The S3-compatible test server on loopback: node server.js DIR BUCKET...
// Serves the buckets from DIR/data on a free port of 127.0.0.1 and writes
// DIR/ready.env with the address once it listens. Stops on SIGTERM or
// SIGINT. It knows one access key (S3RVER) and refuses others, but does not
// check V4 signatures.
"use strict";
const fs = require("fs");
const path = require("path");
const S3rver = require("s3rver");

async function main() {
  const [dir, ...buckets] = process.argv.slice(2);
  if (!dir || buckets.length === 0) throw new Error("usage: node server.js DIR BUCKET...");
  const server = new S3rver({
    address: "127.0.0.1",
    port: 0,
    directory: path.join(dir, "data"),
    silent: true,
    configureBuckets: buckets.map((name) => ({ name })),
    // Buckets in the host name are then "BUCKET.s3.localhost".
    serviceEndpoint: "localhost",
  });
  const { port } = await server.run();
  const ready = [
    `KESTRUNE_TEST_S3_ENDPOINT=http://127.0.0.1:${port}`,
    // curl resolves every name below localhost to loopback, so buckets can
    // be addressed in the host name too.
    `KESTRUNE_TEST_S3_HOST_ENDPOINT=http://s3.localhost:${port}`,
    `KESTRUNE_TEST_S3_BUCKET=${buckets[0]}`,
    "KESTRUNE_TEST_S3_ACCESS_KEY_ID=S3RVER",
    "KESTRUNE_TEST_S3_SECRET_ACCESS_KEY=S3RVER",
    "KESTRUNE_TEST_S3_REGION=us-east-1",
  ].join("\n");
  fs.writeFileSync(path.join(dir, "ready.env.tmp"), ready + "\n");
  fs.renameSync(path.join(dir, "ready.env.tmp"), path.join(dir, "ready.env"));
  const stop = () => server.close().then(() => process.exit(0));
  process.on("SIGTERM", stop);
  process.on("SIGINT", stop);
}

main().catch((e) => {
  console.error(e);
  process.exit(1);
});
