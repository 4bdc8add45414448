/** A query parameter of the page's address, honoured only with the demo bridge ("fake"). */
export function demoParam(
  bridgeKind: string,
  name: string,
  search: string = typeof location === "undefined" ? "" : location.search,
): string | null {
  if (bridgeKind !== "fake") return null;
  return new URLSearchParams(search).get(name);
}
