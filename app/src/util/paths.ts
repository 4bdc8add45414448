/** The last component of a folder path; slashes and backslashes both separate. */
export function folderBaseName(path: string): string {
  const parts = path.split(/[\\/]+/).filter((p) => p !== "");
  return parts.length === 0 ? path : parts[parts.length - 1];
}
