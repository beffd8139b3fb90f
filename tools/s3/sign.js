// The reference signatures the S3 client's signer is compared against.
//   node sign.js suite   prints the published Signature V4 test requests with
//                        their expected Authorization headers
//   node sign.js sign    signs the requests read from standard input with the
//                        AWS SDK for JavaScript's signer and prints the results
// Requests are JSON: {method, path, query: [[name, value]], headers:
// [[name, value]], body, region, service, escapePath, credentials:
// {accessKeyId, secretAccessKey, sessionToken}, date}.
"use strict";
const { SignatureV4 } = require("@smithy/signature-v4");
const { Sha256 } = require("@aws-crypto/sha256-js");

function pairs(object) {
  const out = [];
  for (const [name, value] of Object.entries(object || {})) {
    for (const v of Array.isArray(value) ? value : [value]) out.push([name, String(v)]);
  }
  return out;
}

function suite() {
  const fixture = require("@aws-sdk/signature-v4/dist-cjs/suite.fixture.js");
  return fixture.requests.map((r) => ({
    name: r.name,
    method: r.request.method,
    path: r.request.path,
    query: pairs(r.request.query),
    headers: pairs(r.request.headers),
    body: r.request.body === undefined ? null : String(r.request.body),
    region: fixture.region,
    service: fixture.service,
    escapePath: true,
    credentials: fixture.credentials,
    date: fixture.signingDate.toISOString(),
    authorization: r.authorization,
  }));
}

async function sign(requests) {
  const out = [];
  for (const r of requests) {
    const signer = new SignatureV4({
      credentials: r.credentials,
      region: r.region,
      service: r.service,
      sha256: Sha256,
      uriEscapePath: r.escapePath,
      applyChecksum: false,
    });
    const query = {};
    for (const [name, value] of r.query) {
      if (name in query) query[name] = [].concat(query[name], value);
      else query[name] = value;
    }
    const headers = {};
    for (const [name, value] of r.headers) headers[name] = name in headers ? headers[name] + "," + value : value;
    const signed = await signer.sign(
      { method: r.method, protocol: "https:", hostname: headers.host, path: r.path, query, headers, body: r.body ?? undefined },
      { signingDate: new Date(r.date) },
    );
    out.push({ name: r.name, authorization: signed.headers.authorization, headers: signed.headers });
  }
  return out;
}

async function main() {
  const mode = process.argv[2];
  if (mode === "suite") {
    process.stdout.write(JSON.stringify(suite()));
    return;
  }
  if (mode === "sign") {
    let input = "";
    for await (const chunk of process.stdin) input += chunk;
    process.stdout.write(JSON.stringify(await sign(JSON.parse(input))));
    return;
  }
  throw new Error("usage: node sign.js suite|sign");
}

main().catch((e) => {
  console.error(e);
  process.exit(1);
});
